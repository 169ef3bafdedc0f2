// The server's settings: where it listens, where it stores, which upstream services it calls and
// with which keys. Read once at start from a file and the environment; never written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::server {

// How much work a password hash costs. kMinimal exists for tests and benchmarks only.
enum class PasswordCost { kInteractive, kModerate, kMinimal };

// An address, or a network of them ("10.0.0.0/8", "fd00::/8"); IPv4 as its IPv6 form.
struct AddressNetwork {
  std::array<unsigned char, 16> bytes{};
  int prefix = 128;

  bool holds(std::string_view address) const;
};
std::optional<AddressNetwork> proxy_network(std::string_view text);

struct Settings {
  std::string address = "127.0.0.1";
  int port = 8787;
  // Empty: plain HTTP. Both set: TLS with this certificate chain and key (PEM files).
  std::string tls_cert;
  std::string tls_key;
  // The address browsers use to reach this server (the Google redirect, payment return pages).
  // Empty: worked out from the address and port.
  std::string public_url;

  // postgres:// or postgresql:// for PostgreSQL; empty for the SQLite file below.
  std::string database_url;
  std::filesystem::path sqlite_path;

  size_t threads = 16;
  // The largest request of any route: a model request with a whole history, images and PDFs.
  size_t max_body_bytes = 32 << 20;
  // What all unfinished large bodies (beyond what anyone may send) may hold at once.
  size_t max_pending_body_bytes = size_t{256} << 20;
  // Calls of upstream services (model, speech, Google, payments) one account may have under way
  // at once; past it, 429.
  size_t max_upstream_calls_per_account = 4;
  // Reverse proxies (addresses, or networks as "10.0.0.0/8") whose X-Forwarded-For names the
  // client: its address then counts for the limits on sign-ups and failed sign-ins.
  std::vector<std::string> trusted_proxies;
  // Open connections one client address may hold; behind a reverse proxy, raise it.
  size_t max_connections_per_address = 256;

  PasswordCost password_cost = PasswordCost::kInteractive;

  std::string google_client_id;
  std::string google_client_secret;
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string google_userinfo_url = "https://openidconnect.googleapis.com/v1/userinfo";
  std::string google_revoke_url = "https://oauth2.googleapis.com/revoke";
  // 64 hexadecimal digits: the server key (server_key.h), which seals the stored Google grants,
  // the entered service keys and the synced data. Empty: a key generated once into
  // `data_folder`.
  std::string google_token_key;

  // A session unused for this many days ends.
  int64_t session_idle_days = 90;
  // Rows one account may keep: computers (those unseen for 30 days make room), support tickets
  // not closed, and the user's messages in one ticket.
  int64_t max_devices_per_account = 50;
  int64_t max_open_tickets = 20;
  int64_t max_ticket_messages = 500;
  // Tasks one account may have waiting for its computers, and what all the tasks it keeps (the
  // waiting ones, and the finished ones kept a day) may hold with their results, in megabytes.
  int64_t max_waiting_tasks = 100;
  int64_t max_task_mb = 16;
  // What the user's messages, subjects and notes in all of one account's tickets may hold, in
  // megabytes.
  int64_t max_ticket_mb = 16;
  // How much each user may keep in the sync store, in megabytes.
  int64_t sync_quota_mb = 1024;

  // The server's own files. Empty: the SQLite file's folder, or "tolvy-server" in the user's
  // data folder when the data is in PostgreSQL.
  std::filesystem::path data_folder;

  std::string stripe_secret_key;
  std::string stripe_webhook_secret;
  std::string stripe_api_url = "https://api.stripe.com";

  // The model provider's messages API; no key: the model routes answer that they are not set up.
  std::string model_api_url = "https://api.anthropic.com";
  std::string model_api_key;

  // The speech provider's audio API (speech to text, and text to speech when the configuration
  // names this provider). No key: text to speech is made on this server, speech to text is off.
  std::string openai_api_url = "https://api.openai.com";
  std::string openai_api_key;
  std::string openai_tts_model = "gpt-4o-mini-tts";
  std::string openai_stt_model = "gpt-4o-mini-transcribe";

  // A JSON file with the newest release's manifest; empty or missing: nothing published.
  std::filesystem::path release_file;

  // public_url, or http(s)://address:port when it is empty.
  std::string base_url() const;
};

// The settings from `values` (keys as in the file, "database_url"), over the defaults.
// Unknown keys and malformed numbers are errors that name the key.
Result<Settings> settings_from(const std::map<std::string, std::string>& values);

// Reads "key = value" lines ('#' starts a comment, blank lines are skipped).
Result<std::map<std::string, std::string>> read_settings_file(const std::filesystem::path& file);

// The file's settings (when `file` is not empty), then every TOLVY_SERVER_<KEY> variable of the
// environment over them, over the defaults. The SQLite file defaults to
// "tolvy-server/server.sqlite" in the user's data folder.
Result<Settings> load_settings(const std::filesystem::path& file);

}  // namespace tolvy::server
