#include "server/core/usage.h"

#include <cmath>

#include "base/utf8.h"

namespace tolvy::server {
namespace {

constexpr int64_t kHour = 3600;

// Amounts are kept in millionths of a dollar: the storage has whole numbers only.
int64_t micro(double usd) { return static_cast<int64_t>(std::llround(usd * 1e6)); }

}  // namespace

Result<void> record_usage(Database& db, const UsageEntry& entry, int64_t now) {
  Result<SqlResult> added = db.run(
      "INSERT INTO usage_hours (hour, kind, calls, cost_micro_usd, revenue_micro_usd) "
      "VALUES ($1, $2, 1, $3, $4) ON CONFLICT (hour, kind) DO UPDATE SET "
      "calls = usage_hours.calls + 1, "
      "cost_micro_usd = usage_hours.cost_micro_usd + excluded.cost_micro_usd, "
      "revenue_micro_usd = usage_hours.revenue_micro_usd + excluded.revenue_micro_usd",
      {now / kHour * kHour, entry.kind, micro(entry.cost_usd), micro(entry.revenue_usd)});
  if (!added) return added.failure();
  Result<SqlResult> seen =
      db.run("UPDATE users SET last_active_at = $2 WHERE id = $1 AND last_active_at < $2",
             {entry.user_id, now});
  if (!seen) return seen.failure();
  return {};
}

Result<Json> usage_since(Database& db, int64_t since) {
  Result<SqlResult> sums = db.run(
      "SELECT COALESCE(SUM(calls), 0), COALESCE(SUM(cost_micro_usd), 0), "
      "COALESCE(SUM(revenue_micro_usd), 0) FROM usage_hours WHERE hour >= $1",
      {since / kHour * kHour});
  if (!sums) return sums.failure();
  const SqlRow& row = sums->rows.front();
  return Json{{"calls", row.integer(0)},
              {"costUsd", static_cast<double>(row.integer(1)) / 1e6},
              {"revenueUsd", static_cast<double>(row.integer(2)) / 1e6}};
}

Result<void> note_service_error(Database& db, std::string_view ref, int64_t at,
                                std::optional<int64_t> user_id, std::string_view message) {
  std::string clean = decode_utf8_lossy(message);
  Result<SqlResult> added = db.run(
      "INSERT INTO service_errors (ref, at, user_id, message) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      {ref, at, user_id, first_chars(clean, 2000)});
  if (!added) return added.failure();
  Result<SqlResult> pruned = db.run("DELETE FROM service_errors WHERE id <= $1",
                                    {added->rows.front().integer(0) - kKeptServiceErrors});
  if (!pruned) return pruned.failure();
  return {};
}

Result<Json> recent_service_errors(Database& db, int64_t limit) {
  Result<SqlResult> rows = db.run(
      "SELECT ref, at, user_id, message FROM service_errors ORDER BY id DESC LIMIT $1", {limit});
  if (!rows) return rows.failure();
  Json out = Json::array();
  for (const SqlRow& row : rows->rows) {
    Json item = {{"ref", row.text(0)}, {"at", row.integer(1)}, {"message", row.text(3)}};
    if (!row.is_null(2)) item["userId"] = row.integer(2);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tolvy::server
