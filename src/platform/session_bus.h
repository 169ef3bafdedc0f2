// Whether the user's D-Bus session bus can be reached without starting one.
#pragma once

namespace tolvy::platform {

// GLib starts a private session bus when none is known, and that bus outlives the program; the
// services that live on the session bus are asked only when this is true.
bool session_bus_known();

}  // namespace tolvy::platform
