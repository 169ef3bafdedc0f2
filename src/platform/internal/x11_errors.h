// What every Xlib connection of the program shares: errors of a request are recorded for the
// thread that made it instead of ending the process, and a lost connection marks the source
// broken instead of exiting, which is what Xlib does by default.
#pragma once

#include <X11/Xlib.h>

namespace tolvy::platform {

// The error code of the last failed request made on this thread; 0 when none. Each connection
// is used by one thread at a time, so a caller sets it to 0, makes a request with a round trip
// and reads it.
inline thread_local int x_error_code = 0;

// Installs the process-wide error handlers. Idempotent; thread: any.
void install_x_error_handler();

// From now on a lost connection sets `*broken` instead of ending the process.
void watch_connection(Display* display, bool* broken);

}  // namespace tolvy::platform
