// The server key: the one key that seals what the server keeps of others' secrets in the
// database (the Google grants, the service keys that administrators enter, the synced data). It
// lives outside the database, so that a copy of the database alone opens none of them.
#pragma once

#include "base/result.h"
#include "server/core/crypto.h"
#include "server/core/settings.h"

namespace tolvy::server {

// The key under `google_token_key`, else the one in the data folder, made there (mode 0600)
// when missing. Servers racing to make it end with the same key.
Result<SealKey> load_or_make_server_key(const Settings& settings);

}  // namespace tolvy::server
