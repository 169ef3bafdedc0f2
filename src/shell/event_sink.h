// The part of the shell's handle that the subsystems (recorder, microphone, input) reach: work
// posted to the event loop and events to the pages. The managed state and the window and tray
// operations stay with the full handle (shell/app_handle.h).
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"

namespace tolvy::shell {

// May be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Runs `work` on the event-loop thread, after the work posted before it. Never blocks, so it
  // may be called with a lock held; never waits for the work to run.
  virtual void post(std::function<void()> work) = 0;

  // Sends the event with its JSON payload to the listeners of every page. Never blocks.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Sends the event to the listeners of the page in the window of that label only.
  virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) {
    (void)window;
    emit(event, payload);
  }
};

}  // namespace tolvy::shell
