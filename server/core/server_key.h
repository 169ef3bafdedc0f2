// The server key: the one key that seals what the server keeps of others' secrets in the
// database (the Google grants, the service keys that administrators enter, the synced data). It
// lives outside the database, so that a copy of the database alone opens none of them.
#pragma once

#include <mutex>
#include <optional>

#include "base/result.h"
#include "server/core/crypto.h"
#include "server/core/settings.h"

namespace tolvy::server {

// The key under `google_token_key`, else the one in the data folder, made there (mode 0600)
// when missing. Servers racing to make it end with the same key.
Result<SealKey> load_or_make_server_key(const Settings& settings);

// The one server key of this server for everything it seals: read or made on its first use and
// kept. Thread-safe.
class ServerKey {
 public:
  explicit ServerKey(const Settings& settings) : settings_(settings) {}

  // The key; a failure ("server key: " and the cause) is tried again on the next use.
  Result<SealKey> get();

 private:
  const Settings& settings_;
  std::mutex mutex_;
  std::optional<SealKey> key_;  // guarded by mutex_
};

}  // namespace tolvy::server
