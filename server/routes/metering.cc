#include "server/routes/metering.h"

#include <algorithm>

#include "server/core/log.h"
#include "server/core/usage.h"
#include "server/routes/services.h"

namespace tolvy::server {

namespace {
const Text kNoCredit{"You're out of credit. Buy more under Settings → Account.",
                     "Inneignin er búin. Keyptu meira í Stillingar → Aðgangur."};
}  // namespace

std::optional<Reply> wait_for_credit(Call& call, int64_t likely, const std::string& code,
                                     AccountCalls::Turn& turn) {
  if (call.me().unlimited) return std::nullopt;
  Services& s = call.services;
  int64_t user_id = call.me().id;
  Result<AccountCalls::Metering> waited = s.calls.meter(user_id, std::max<int64_t>(likely, 1));
  if (!waited) return Reply::internal("balance: " + waited.error());
  call.set_credits(waited->balance);
  if (!waited->turn) return Reply::error(402, code, kNoCredit);
  turn = std::move(*waited->turn);
  return std::nullopt;
}

namespace {

// The credits taken that the balance paid for (not those taken below zero); none when nothing
// could be recorded.
std::optional<int64_t> take(Call& call, int64_t credits, std::string_view reason) {
  if (credits <= 0 || call.me().unlimited) return 0;
  Services& s = call.services;
  int64_t user_id = call.me().id;
  // The work is done and paid for upstream: what it cost is taken in full.
  Result<std::optional<int64_t>> balance =
      s.accounts.take_credits(user_id, credits, reason, s.now());
  if (!balance) {
    log_line("charge of " + std::to_string(credits) + " credits for " + std::string(reason) +
             " to user " + std::to_string(user_id) + " not recorded: " + balance.error());
    return std::nullopt;
  }
  if (!*balance) return 0;
  call.set_credits(**balance);
  return std::clamp<int64_t>(**balance + credits, 0, credits);
}

}  // namespace

void charge(Call& call, const ServerConfig& config, const Metered& metered) {
  std::optional<int64_t> paid = take(call, metered.credits, metered.reason);
  double usd = config.usd_per_credit();
  UsageEntry entry{metered.reason, call.me().id, metered.cost * usd,
                   static_cast<double>(paid.value_or(0)) * usd};
  if (Result<void> counted = record_usage(call.services.db, entry, call.services.now()); !counted) {
    log_line("usage of " + std::string(metered.reason) + " not counted: " + counted.error());
  }
}

}  // namespace tolvy::server
