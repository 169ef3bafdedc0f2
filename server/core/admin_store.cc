#include "server/core/admin_store.h"

#include "server/core/accounts.h"

namespace tolvy::server {

Result<UserCounts> AdminStore::user_counts(int64_t active_since) {
  Result<SqlResult> users = db_.run(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN last_active_at >= $1 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN unlimited = 0 AND credits > 0 THEN credits ELSE 0 END), 0) "
      "FROM users",
      {active_since});
  if (!users) return users.failure();
  Result<SqlResult> subscribers = db_.run(
      "SELECT COUNT(*) FROM subscriptions WHERE status IN ('active', 'trialing', 'past_due')");
  if (!subscribers) return subscribers.failure();
  const SqlRow& counts = users->rows.front();
  return UserCounts{counts.integer(0), counts.integer(1), subscribers->rows.front().integer(0),
                    counts.integer(2)};
}

Result<std::vector<UserListing>> AdminStore::users() {
  Result<SqlResult> rows = db_.run(
      "SELECT u.id, u.email, u.credits, u.unlimited, s.plan, s.status FROM users u "
      "LEFT JOIN subscriptions s ON s.user_id = u.id ORDER BY u.id");
  if (!rows) return rows.failure();
  std::vector<UserListing> users;
  users.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) {
    users.push_back({row.integer(0), row.text(1), row.integer(2), row.integer(3) != 0,
                     row.text(5).empty() ? std::string() : row.text(4)});
  }
  return users;
}

Result<CreditsChange> AdminStore::change_credits(int64_t user_id, int64_t credits, bool add,
                                                 std::string_view reason, int64_t now) {
  CreditsChange change;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> held =
        c.run("UPDATE users SET credits = credits WHERE id = $1 RETURNING credits", {user_id});
    if (!held) return held.failure();
    if (held->rows.empty()) {
      change.outcome = CreditsChange::Outcome::kNoUser;
      return {};
    }
    int64_t current = held->rows.front().integer(0);
    int64_t delta = add ? credits : credits - current;
    change.balance = current;
    if (current + delta < 0) {
      change.outcome = CreditsChange::Outcome::kBelowZero;
      return {};
    }
    if (delta == 0) return {};
    auto changed = Accounts::change_credits(c, user_id, delta, reason, std::nullopt, now);
    if (!changed) return changed.failure();
    if (*changed) change.balance = **changed;
    return {};
  });
  if (!done) return done.failure();
  return change;
}

}  // namespace tolvy::server
