// Power requests and the state of the user's session.
#pragma once

#include <memory>

namespace tolvy::platform {

// Thread: the event-loop thread, every method; calls are short and never wait for the user.
class Power {
 public:
  virtual ~Power() = default;

  // Keeps the system from sleeping for idleness while `on` holds (the display may still turn
  // off); false withdraws the request. Failures are dropped: the request is a wish.
  virtual void set_keep_awake(bool on) = 0;

  // Resets the system and display idle timers once, which turns a dark display on, and moves the
  // pointer one unit right and back.
  virtual void wake_display() = 0;

  // Whether the session is locked (its screen shows the lock screen).
  virtual bool screen_locked() = 0;

  static std::unique_ptr<Power> create();
};

}  // namespace tolvy::platform
