// The server's keys for upstream services: a setting (file or environment), or one that an
// administrator entered, which wins. Entered keys are sealed under the server key (the same one
// that seals the Google grants, kept outside the database) before they are stored, are never
// read back to anybody, and take effect at once: on this server with the next call, on other
// servers sharing the database within a few seconds.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/core/crypto.h"
#include "server/core/server_key.h"
#include "server/core/settings.h"
#include "server/storage/database.h"

namespace tolvy::server {

class Secrets {
 public:
  Secrets(const Settings& settings, Database& db, ServerKey& key)
      : settings_(settings), db_(db), key_(key) {}

  // The ids administrators may set, in the console's order.
  static const std::vector<std::string_view>& ids();
  static bool known(std::string_view id);

  // The key in use: the entered one, else the setting; empty when neither is set.
  std::string value(std::string_view id);
  // Where the key in use comes from, for the keys that are set: id → "set" (entered) or
  // "set · from settings".
  std::map<std::string, std::string> shown();
  // Seals and stores the keys (id → value, already checked) in one transaction.
  Result<void> store(const std::map<std::string, std::string>& keys, int64_t now);

 private:
  using Clock = std::chrono::steady_clock;
  // The entered keys, read again when the copy is older than a few seconds.
  Result<std::map<std::string, std::string>> entered();
  std::string setting(std::string_view id) const;

  const Settings& settings_;
  Database& db_;
  ServerKey& key_;
  std::mutex mutex_;
  std::map<std::string, std::string> entered_;  // guarded by mutex_
  std::optional<Clock::time_point> read_at_;    // guarded by mutex_
};

}  // namespace tolvy::server
