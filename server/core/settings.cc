#include "server/core/settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "base/text.h"
#include "platform/folders.h"

extern char** environ;

namespace tolvy::server {
namespace {

using Setter = std::function<Result<void>(Settings&, const std::string&)>;

Result<int64_t> parse_count(const std::string& key, const std::string& value, int64_t low,
                            int64_t high) {
  int64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < low || number > high) {
    return fail(key + ": expected a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", got \"" + value + "\"");
  }
  return number;
}

Setter text(std::string Settings::*field) {
  return [field](Settings& s, const std::string& v) -> Result<void> {
    s.*field = v;
    return {};
  };
}

// A whole number from `low` to `high` into `field`.
template <class Number>
Setter count(Number Settings::*field, const std::string& key, int64_t low, int64_t high) {
  return [field, key, low, high](Settings& s, const std::string& v) -> Result<void> {
    Result<int64_t> n = parse_count(key, v, low, high);
    if (!n) return n.failure();
    s.*field = static_cast<Number>(*n);
    return {};
  };
}

// The address as 16 bytes, IPv4 as its IPv6 form; none when it is not one.
std::optional<std::array<unsigned char, 16>> address_bytes(std::string_view text) {
  std::string copy(text);
  std::array<unsigned char, 16> out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) == 1) return out;
  out[10] = out[11] = 0xFF;
  if (inet_pton(AF_INET, copy.c_str(), out.data() + 12) == 1) return out;
  return std::nullopt;
}

const std::vector<std::pair<std::string, Setter>>& setters() {
  static const std::vector<std::pair<std::string, Setter>> table = {
      {"address", text(&Settings::address)},
      {"port",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("port", v, 0, 65535);
         if (!n) return n.failure();
         s.port = static_cast<int>(*n);
         return {};
       }},
      {"tls_cert", text(&Settings::tls_cert)},
      {"tls_key", text(&Settings::tls_key)},
      {"public_url", text(&Settings::public_url)},
      {"database_url", text(&Settings::database_url)},
      {"sqlite_path",
       [](Settings& s, const std::string& v) -> Result<void> {
         s.sqlite_path = v;
         return {};
       }},
      {"threads",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("threads", v, 1, 1024);
         if (!n) return n.failure();
         s.threads = static_cast<size_t>(*n);
         return {};
       }},
      {"max_body_bytes",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("max_body_bytes", v, 1024, int64_t{1} << 32);
         if (!n) return n.failure();
         s.max_body_bytes = static_cast<size_t>(*n);
         return {};
       }},
      {"max_connections_per_address",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("max_connections_per_address", v, 1, 1000000);
         if (!n) return n.failure();
         s.max_connections_per_address = static_cast<size_t>(*n);
         return {};
       }},
      {"max_pending_body_bytes", count(&Settings::max_pending_body_bytes, "max_pending_body_bytes",
                                       1 << 20, int64_t{1} << 40)},
      {"max_upstream_calls_per_account", count(&Settings::max_upstream_calls_per_account,
                                               "max_upstream_calls_per_account", 1, 10000)},
      {"max_devices_per_account",
       count(&Settings::max_devices_per_account, "max_devices_per_account", 1, 100000)},
      {"max_open_tickets", count(&Settings::max_open_tickets, "max_open_tickets", 1, 100000)},
      {"max_ticket_messages",
       count(&Settings::max_ticket_messages, "max_ticket_messages", 2, 1000000)},
      {"max_waiting_tasks", count(&Settings::max_waiting_tasks, "max_waiting_tasks", 1, 100000)},
      {"max_task_mb", count(&Settings::max_task_mb, "max_task_mb", 1, 1 << 20)},
      {"max_ticket_mb", count(&Settings::max_ticket_mb, "max_ticket_mb", 1, 1 << 20)},
      {"trusted_proxies",
       [](Settings& s, const std::string& v) -> Result<void> {
         s.trusted_proxies.clear();
         for (std::string_view rest = v; !rest.empty();) {
           size_t comma = rest.find(',');
           std::string_view one = trim_white_space(rest.substr(0, comma));
           rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
           if (one.empty()) continue;
           if (!proxy_network(one)) {
             return fail("trusted_proxies: \"" + std::string(one) +
                         "\" is not an address or a network such as 10.0.0.0/8");
           }
           s.trusted_proxies.emplace_back(one);
         }
         return {};
       }},
      {"admin_email",
       [](Settings&, const std::string&) -> Result<void> {
         return fail(
             std::string("admin_email: no longer a setting; give the administrator role with "
                         "\"tolvy-server make-admin ADDRESS\""));
       }},
      {"password_cost",
       [](Settings& s, const std::string& v) -> Result<void> {
         if (v == "interactive") {
           s.password_cost = PasswordCost::kInteractive;
         } else if (v == "moderate") {
           s.password_cost = PasswordCost::kModerate;
         } else if (v == "minimal") {
           s.password_cost = PasswordCost::kMinimal;
         } else {
           return fail("password_cost: expected interactive, moderate or minimal, got \"" + v +
                       "\"");
         }
         return {};
       }},
      {"google_client_id", text(&Settings::google_client_id)},
      {"google_client_secret", text(&Settings::google_client_secret)},
      {"google_auth_url", text(&Settings::google_auth_url)},
      {"google_token_url", text(&Settings::google_token_url)},
      {"google_userinfo_url", text(&Settings::google_userinfo_url)},
      {"google_revoke_url", text(&Settings::google_revoke_url)},
      {"google_token_key",
       [](Settings& s, const std::string& v) -> Result<void> {
         bool hex = v.size() == 64 && v.find_first_not_of("0123456789abcdefABCDEF") == v.npos;
         if (!v.empty() && !hex)
           return fail(std::string("google_token_key: expected 64 hexadecimal digits"));
         s.google_token_key = v;
         return {};
       }},
      {"session_idle_days",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("session_idle_days", v, 1, 3650);
         if (!n) return n.failure();
         s.session_idle_days = *n;
         return {};
       }},
      {"sync_quota_mb",
       [](Settings& s, const std::string& v) -> Result<void> {
         Result<int64_t> n = parse_count("sync_quota_mb", v, 1, int64_t{1} << 30);
         if (!n) return n.failure();
         s.sync_quota_mb = *n;
         return {};
       }},
      {"data_folder",
       [](Settings& s, const std::string& v) -> Result<void> {
         s.data_folder = v;
         return {};
       }},
      {"stripe_secret_key", text(&Settings::stripe_secret_key)},
      {"stripe_webhook_secret", text(&Settings::stripe_webhook_secret)},
      {"stripe_api_url", text(&Settings::stripe_api_url)},
      {"model_api_url", text(&Settings::model_api_url)},
      {"model_api_key", text(&Settings::model_api_key)},
      {"openai_api_url", text(&Settings::openai_api_url)},
      {"openai_api_key", text(&Settings::openai_api_key)},
      {"openai_tts_model", text(&Settings::openai_tts_model)},
      {"openai_stt_model", text(&Settings::openai_stt_model)},
      {"release_file",
       [](Settings& s, const std::string& v) -> Result<void> {
         s.release_file = v;
         return {};
       }},
  };
  return table;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::optional<AddressNetwork> proxy_network(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<std::array<unsigned char, 16>> bytes = address_bytes(text.substr(0, slash));
  if (!bytes) return std::nullopt;
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  AddressNetwork network{*bytes, 128};
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    int prefix = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (error != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > (v4 ? 32 : 128)) {
      return std::nullopt;
    }
    network.prefix = v4 ? prefix + 96 : prefix;
  }
  return network;
}

bool AddressNetwork::holds(std::string_view address) const {
  std::optional<std::array<unsigned char, 16>> other = address_bytes(address);
  if (!other) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if (((bytes[bit / 8] ^ (*other)[bit / 8]) & mask) != 0) return false;
  }
  return true;
}

std::string Settings::base_url() const {
  if (!public_url.empty()) {
    std::string url = public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  if (host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return std::string(tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
}

Result<Settings> settings_from(const std::map<std::string, std::string>& values) {
  Settings settings;
  for (const auto& [key, value] : values) {
    const Setter* setter = nullptr;
    for (const auto& [name, set] : setters()) {
      if (name == key) setter = &set;
    }
    if (setter == nullptr) return fail("unknown setting \"" + key + "\"");
    Result<void> done = (*setter)(settings, value);
    if (!done) return done.failure();
  }
  if (settings.tls_cert.empty() != settings.tls_key.empty()) {
    return fail("tls_cert and tls_key: set both or neither");
  }
  return settings;
}

Result<std::map<std::string, std::string>> read_settings_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail(file.string() + ": cannot be read");
  std::map<std::string, std::string> values;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string content = trimmed(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    size_t equals = content.find('=');
    if (equals == std::string::npos) {
      return fail(file.string() + ":" + std::to_string(number) + ": expected key = value");
    }
    values[trimmed(content.substr(0, equals))] = trimmed(content.substr(equals + 1));
  }
  return values;
}

Result<Settings> load_settings(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  if (!file.empty()) {
    auto from_file = read_settings_file(file);
    if (!from_file) return from_file.failure();
    values = std::move(*from_file);
  }
  const std::string prefix = "TOLVY_SERVER_";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    if (pair.substr(0, prefix.size()) != prefix) continue;
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(pair.substr(prefix.size(), equals - prefix.size()));
    if (key == "CONFIG") continue;  // names the file itself
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values[key] = std::string(pair.substr(equals + 1));
  }
  Result<Settings> settings = settings_from(values);
  if (!settings) return settings;
  if (settings->database_url.empty() && settings->sqlite_path.empty()) {
    auto data = platform::known_folder(platform::KnownFolder::kRoamingAppData);
    if (!data) return fail("data folder: " + data.error());
    settings->sqlite_path = *data / "tolvy-server" / "server.sqlite";
  }
  if (settings->data_folder.empty()) {
    if (settings->database_url.empty()) {
      settings->data_folder = settings->sqlite_path.parent_path();
    } else {
      auto data = platform::known_folder(platform::KnownFolder::kRoamingAppData);
      if (!data) return fail("data folder: " + data.error());
      settings->data_folder = *data / "tolvy-server";
    }
  }
  return settings;
}

}  // namespace tolvy::server
