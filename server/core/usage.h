// The bookkeeping administrators read in the status: metered calls by the hour (what upstream
// charged for them and what users paid), each user's last use, and the recent failures of the
// server and of its upstream services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// One metered call: its kind ("model", "speech", "transcription"), its cost at the provider and
// what it brought in, both in US dollars.
struct UsageEntry {
  std::string_view kind;
  int64_t user_id = 0;
  double cost_usd = 0;
  double revenue_usd = 0;
};

// Adds the call to its hour and marks the user active.
Result<void> record_usage(Database& db, const UsageEntry& entry, int64_t now);

// {calls, costUsd, revenueUsd} of the calls since `since` (whole hours).
Result<Json> usage_since(Database& db, int64_t since);

// Keeps the newest failures only; an older one drops out as a new one comes.
constexpr int64_t kKeptServiceErrors = 200;

Result<void> note_service_error(Database& db, std::string_view ref, int64_t at,
                                std::optional<int64_t> user_id, std::string_view message);

// Newest first: [{ref, at, userId?, message}].
Result<Json> recent_service_errors(Database& db, int64_t limit);

}  // namespace tolvy::server
