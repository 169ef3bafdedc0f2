#include "server/sync_store.h"

namespace tolvy::server {

Result<SyncCounters> take_stamps(SqlConnection& c, int64_t user_id, int64_t count) {
  Result<SqlResult> taken = c.run(
      "INSERT INTO sync_counters (user_id, stamp) VALUES ($1, $2) ON CONFLICT (user_id) DO "
      "UPDATE SET stamp = sync_counters.stamp + $2 RETURNING stamp, bytes, frames",
      {user_id, count});
  if (!taken) return taken.failure();
  const SqlRow& row = taken->rows.at(0);
  return SyncCounters{row.integer(0), row.integer(1), row.integer(2)};
}

Result<void> add_to_totals(SqlConnection& c, int64_t user_id, int64_t bytes, int64_t frames) {
  Result<SqlResult> added =
      c.run("UPDATE sync_counters SET bytes = bytes + $2, frames = frames + $3 WHERE user_id = $1",
            {user_id, bytes, frames});
  if (!added) return added.failure();
  return {};
}

Result<SyncCounters> sync_counters(Database& db, int64_t user_id) {
  Result<SqlResult> found =
      db.run("SELECT stamp, bytes, frames FROM sync_counters WHERE user_id = $1", {user_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return SyncCounters{};
  const SqlRow& row = found->rows.front();
  return SyncCounters{row.integer(0), row.integer(1), row.integer(2)};
}

}  // namespace tolvy::server
