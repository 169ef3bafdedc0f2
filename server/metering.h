// Credits taken for the metered routes (the model, speech): refused before the work when the
// balance is spent, taken after it from what the work cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"
#include "server/server_config.h"

namespace tolvy::server {

// The answer for a signed-in user with no credit left, unless the user is unlimited. `code` is
// the error code the calling route's page shows its texts for.
std::optional<Reply> refuse_when_spent(const Call& call, const std::string& code);

// One metered call once its work is done.
struct Metered {
  std::string_view reason;  // "model", "speech", "transcription"
  int64_t credits = 0;      // what the user pays
  double cost = 0;          // what the provider charged, in credits at its own price
};

// Takes the call's credits from the signed-in user, never below zero and nothing from an
// unlimited user, updates the `x-credits` header and counts the call in the usage figures. The
// work is done already, so a failure to record it is logged and the answer still goes out.
void charge(Call& call, const ServerConfig& config, const Metered& metered);

}  // namespace tolvy::server
