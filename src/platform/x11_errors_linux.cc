#include <mutex>

#include "platform/internal/x11_errors.h"

namespace tolvy::platform {
namespace {

int record_x_error(Display*, XErrorEvent* event) {
  x_error_code = event->error_code;
  return 0;
}

// Xlib's own handler ends the process before a connection's exit handler is asked; this one
// leaves it to that handler, which ends the process for a connection nobody watches.
int io_error(Display*) { return 0; }

void connection_lost(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(io_error);
  });
}

void watch_connection(Display* display, bool* broken) {
  XSetIOErrorExitHandler(display, connection_lost, broken);
}

}  // namespace tolvy::platform
