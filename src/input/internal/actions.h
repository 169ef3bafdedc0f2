// The input jobs: every mouse and keyboard action, and the two halves of holding keys. Each job
// runs to its end on the event-loop thread with an input device of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/input.h"

namespace tolvy::input {

using platform::Axis;
using platform::Key;
using platform::Point;
using platform::Press;

// What an input job reaches: its device and the pauses between the moves of a drag.
struct InputEnv {
  std::function<Result<std::unique_ptr<platform::InputDevice>>()> open_input;
  std::function<void(std::chrono::duration<double>)> sleep;
};

// A device that remembers the keys it pressed and has not released, and releases them (the
// last pressed first) when it goes, so a job that fails halfway leaves no key down. Mouse
// buttons are not tracked: a button pressed by left_mouse_down stays down for left_mouse_up.
class Simulator {
 public:
  explicit Simulator(std::unique_ptr<platform::InputDevice> device) : device_(std::move(device)) {}
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Result<void> key(Key key, Press press);
  platform::InputDevice& device() { return *device_; }
  // The keys pressed so far stay down after the simulator goes.
  void keep_held() { held_.clear(); }

 private:
  std::unique_ptr<platform::InputDevice> device_;
  std::vector<Key> held_;
};

// Carries out a mouse or keyboard action; answers "OK", the pointer position of
// cursor_position, "unknown action: {name}" for a name it does not carry out, or the first
// failing step's error text.
Result<Json> execute_input_action(const std::string& name, const Json& input, const InputEnv& env);

// Presses the keys of the combination in text order and leaves them down; on a failure the
// keys pressed so far are released.
Result<void> press_keys(const std::string& text, const InputEnv& env);

// Releases the keys of the combination, the last first.
Result<void> release_keys(const std::string& text, const InputEnv& env);

// Presses or releases, in text order, the keys of a click's `text`, skipping empty pieces.
Result<void> apply_click_modifiers(Simulator& simulator, const std::optional<std::string>& text,
                                   Press press);

// The twelve pointer positions of a drag, the last one `end`.
std::vector<Point> drag_points(Point start, Point end);

inline constexpr int kDragSteps = 12;
inline constexpr std::chrono::milliseconds kDragPause{12};

// One wheel event of `notches` steps of 120 units: "up" turns the vertical wheel away from the
// user, "left" and "right" the horizontal wheel, anything else the vertical wheel toward the
// user.
struct Wheel {
  int32_t units = 0;
  Axis axis = Axis::kVertical;
  bool operator==(const Wheel&) const = default;
};
Wheel scroll_wheel(const std::string& direction, int64_t notches);

}  // namespace tolvy::input
