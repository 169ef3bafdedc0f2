// Credits taken for the metered routes (the model, speech): refused before the work when the
// balance is spent, taken in full after it from what the work cost. Concurrent calls of one
// account take turns (AccountCalls), so that they never multiply a balance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/account_calls.h"
#include "server/core/server_config.h"
#include "server/http/router.h"

namespace tolvy::server {

// Waits for the turn of a metered call that likely costs `likely` credits, held in `turn` until
// the call has been charged; the answer for a signed-in user with no credit left instead,
// unless the user is unlimited. The call's balance is the current one after it. `code` is the
// error code the calling route's page shows its texts for.
std::optional<Reply> wait_for_credit(Call& call, int64_t likely, const std::string& code,
                                     AccountCalls::Turn& turn);

// One metered call once its work is done.
struct Metered {
  std::string_view reason;  // "model", "speech", "transcription"
  int64_t credits = 0;      // what the user pays
  double cost = 0;          // what the provider charged, in credits at its own price
};

// Takes the call's credits from the signed-in user in full, below zero when the work cost more
// than was left, and nothing from an unlimited user; updates the `x-credits` header and counts the
// call in the usage figures. The work is done already, so a failure to record it is logged and the
// answer still goes out.
void charge(Call& call, const ServerConfig& config, const Metered& metered);

}  // namespace tolvy::server
