// What the device and sync routes share: each user's change stamps, which order everything the
// sync store keeps and serve the page as its cursors, and the store's running totals.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "server/database.h"

namespace tolvy::server {

struct SyncCounters {
  int64_t stamp = 0;   // the user's latest stamp
  int64_t bytes = 0;   // stored data, before sealing
  int64_t frames = 0;  // stored screen-memory frames
};

// Takes `count` new stamps for the user inside the transaction; `stamp` of the answer is the last
// of them. The counter row stays locked until the transaction ends, so writes commit in the
// order of their stamps: a reader that sees a stamp has every smaller one too.
Result<SyncCounters> take_stamps(SqlConnection& c, int64_t user_id, int64_t count);

// Adds to the totals taken with take_stamps, in the same transaction.
Result<void> add_to_totals(SqlConnection& c, int64_t user_id, int64_t bytes, int64_t frames);

// The user's counters now (all 0 before the first write).
Result<SyncCounters> sync_counters(Database& db, int64_t user_id);

}  // namespace tolvy::server
