// The storage schema, versioned: start-up applies every version the database does not have yet.
#pragma once

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// Applies the missing versions in order, each in its own transaction. Safe when several servers
// start at once on one PostgreSQL database.
Result<void> migrate(Database& db);

// The newest version this build knows.
int schema_version();

}  // namespace tolvy::server
