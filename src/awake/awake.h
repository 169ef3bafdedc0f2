// Keeping the computer awake on the user's request.
#pragma once

#include "platform/power.h"

namespace tolvy::awake {

// Thread: the event-loop thread, the one thread every request is made on, so a later false
// withdraws an earlier true. Takes the keep-awake lock for the request only.
void set_keep_awake(platform::Power& power, bool on);

}  // namespace tolvy::awake
