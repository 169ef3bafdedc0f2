#include "server/core/secrets.h"

#include <algorithm>

#include "server/core/log.h"
#include "server/core/server_key.h"

namespace tolvy::server {
namespace {

// How stale another server's change may be seen here.
constexpr auto kReadEvery = std::chrono::seconds(5);

}  // namespace

const std::vector<std::string_view>& Secrets::ids() {
  static const std::vector<std::string_view> list = {
      "anthropic",         "openai", "azure", "stripe", "stripeWebhook", "googleClientId",
      "googleClientSecret"};
  return list;
}

bool Secrets::known(std::string_view id) {
  return std::find(ids().begin(), ids().end(), id) != ids().end();
}

std::string Secrets::setting(std::string_view id) const {
  if (id == "anthropic") return settings_.model_api_key;
  if (id == "openai") return settings_.openai_api_key;
  if (id == "stripe") return settings_.stripe_secret_key;
  if (id == "stripeWebhook") return settings_.stripe_webhook_secret;
  if (id == "googleClientId") return settings_.google_client_id;
  if (id == "googleClientSecret") return settings_.google_client_secret;
  return "";  // Azure speech has no setting: only an entered key
}

Result<std::map<std::string, std::string>> Secrets::entered() {
  Clock::time_point now = Clock::now();
  if (read_at_ && now - *read_at_ < kReadEvery) return entered_;
  // Failures keep the copy there is and are tried again later, not on every call.
  read_at_ = now;
  Result<SqlResult> rows = db_.run("SELECT id, value FROM server_secrets");
  if (!rows) return fail("stored keys: " + rows.error());
  std::map<std::string, std::string> read;
  if (!rows->rows.empty()) {
    Result<SealKey> sealing = key_.get();
    if (!sealing) return sealing.failure();
    for (const SqlRow& row : rows->rows) {
      Result<std::string> plain = unseal(*sealing, row.text(1));
      // Sealed under another server key: the setting serves until the key is entered again.
      if (!plain) {
        log_line("stored key " + row.text(0) + " cannot be opened with this server key");
        continue;
      }
      read[row.text(0)] = std::move(*plain);
    }
  }
  entered_ = std::move(read);
  return entered_;
}

std::string Secrets::value(std::string_view id) {
  std::lock_guard lock(mutex_);
  Result<std::map<std::string, std::string>> keys = entered();
  if (!keys) log_line("keys: " + keys.error());
  auto found = entered_.find(std::string(id));
  return found != entered_.end() ? found->second : setting(id);
}

std::map<std::string, std::string> Secrets::shown() {
  std::lock_guard lock(mutex_);
  Result<std::map<std::string, std::string>> keys = entered();
  if (!keys) log_line("keys: " + keys.error());
  std::map<std::string, std::string> out;
  for (std::string_view id : ids()) {
    std::string name(id);
    if (entered_.contains(name)) {
      out[name] = "set";
    } else if (!setting(id).empty()) {
      out[name] = "set · from settings";
    }
  }
  return out;
}

Result<void> Secrets::store(const std::map<std::string, std::string>& keys, int64_t now) {
  if (keys.empty()) return {};
  std::lock_guard lock(mutex_);
  Result<SealKey> sealing = key_.get();
  if (!sealing) return sealing.failure();
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    for (const auto& [id, value] : keys) {
      Result<SqlResult> saved = c.run(
          "INSERT INTO server_secrets (id, value, updated_at) VALUES ($1, $2, $3) "
          "ON CONFLICT (id) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          {id, seal(*sealing, value), now});
      if (!saved) return saved.failure();
    }
    return {};
  });
  if (!done) return done;
  for (const auto& [id, value] : keys) entered_[id] = value;
  return {};
}

}  // namespace tolvy::server
