#include "server/metering.h"

#include <algorithm>

#include "server/log.h"
#include "server/services.h"
#include "server/usage.h"

namespace tolvy::server {

namespace {
const Text kNoCredit{"You're out of credit. Buy more under Settings → Account.",
                     "Inneignin er búin. Keyptu meira í Stillingar → Aðgangur."};
}  // namespace

std::optional<Reply> refuse_when_spent(const Call& call, const std::string& code) {
  const User& user = call.me();
  if (user.unlimited || user.credits > 0) return std::nullopt;
  return Reply::error(402, code, kNoCredit);
}

namespace {

// The credits taken; none when nothing could be recorded.
std::optional<int64_t> take(Call& call, int64_t credits, std::string_view reason) {
  if (credits <= 0 || call.me().unlimited) return 0;
  Services& s = call.services;
  int64_t user_id = call.me().id;
  int64_t taken = 0;
  std::optional<int64_t> balance;
  Result<void> done = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    // Touching the row first holds it until the end, so concurrent calls never take the same
    // credit twice.
    Result<SqlResult> held =
        c.run("UPDATE users SET credits = credits WHERE id = $1 RETURNING credits", {user_id});
    if (!held) return held.failure();
    if (held->rows.empty()) return fail("no user " + std::to_string(user_id));
    int64_t current = held->rows.front().integer(0);
    taken = std::min(credits, std::max<int64_t>(current, 0));
    balance = current;
    if (taken == 0) return {};
    auto changed = Accounts::change_credits(c, user_id, -taken, reason, std::nullopt, s.now());
    if (!changed) return changed.failure();
    balance = *changed;
    return {};
  });
  if (!done) {
    log_line("charge of " + std::to_string(credits) + " credits for " + std::string(reason) +
             " to user " + std::to_string(user_id) + " not recorded: " + done.error());
    return std::nullopt;
  }
  if (balance) call.set_credits(*balance);
  return taken;
}

}  // namespace

void charge(Call& call, const ServerConfig& config, const Metered& metered) {
  std::optional<int64_t> taken = take(call, metered.credits, metered.reason);
  double usd = config.usd_per_credit();
  UsageEntry entry{metered.reason, call.me().id, metered.cost * usd,
                   static_cast<double>(taken.value_or(0)) * usd};
  if (Result<void> counted = record_usage(call.services.db, entry, call.services.now()); !counted) {
    log_line("usage of " + std::string(metered.reason) + " not counted: " + counted.error());
  }
}

}  // namespace tolvy::server
