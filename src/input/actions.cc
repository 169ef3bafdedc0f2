#include "input/internal/actions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "input/computer.h"
#include "input/internal/keys.h"
#include "input/internal/values.h"

namespace tolvy::input {
namespace {

using platform::Button;

constexpr std::string_view kOk = "OK";

struct Click {
  std::string_view name;
  Button button;
  int count;
};
constexpr std::array<Click, 5> kClicks{{
    {"left_click", Button::kLeft, 1},
    {"right_click", Button::kRight, 1},
    {"middle_click", Button::kMiddle, 1},
    {"double_click", Button::kLeft, 2},
    {"triple_click", Button::kLeft, 3},
}};

bool is_input_action(const std::string& name) {
  static constexpr std::string_view kOthers[] = {"key",
                                                 "type",
                                                 "mouse_move",
                                                 "left_click_drag",
                                                 "left_mouse_down",
                                                 "left_mouse_up",
                                                 "cursor_position",
                                                 "scroll"};
  for (std::string_view other : kOthers) {
    if (name == other) return true;
  }
  for (const Click& click : kClicks) {
    if (name == click.name) return true;
  }
  return false;
}

// A coordinate that the action must have: a missing key maps as null, "coordinate missing".
Result<Point> required_point(const Json& input, std::string_view key) {
  const Json* value = input_value(input, key);
  return map_coordinate(value != nullptr ? *value : Json());
}

// Moves to a coordinate the action may have; any value present is mapped, null included.
Result<void> move_if_given(Simulator& simulator, const Json& input) {
  const Json* value = input_value(input, "coordinate");
  if (value == nullptr) return {};
  Result<Point> point = map_coordinate(*value);
  if (!point) return point.failure();
  return simulator.device().move_to(*point);
}

Result<void> run_key(Simulator& simulator, const Json& input,
                     const std::optional<std::string>& text) {
  std::vector<Key> keys = combination_keys(text.value_or(""));
  int64_t repeat = input_integer(input, "repeat", 1, 1, 100);
  for (int64_t round = 0; round < repeat; ++round) {
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      if (Result<void> done = simulator.key(keys[i], Press::kPress); !done) return done;
    }
    if (Result<void> done = simulator.key(keys.back(), Press::kClick); !done) return done;
    for (size_t i = keys.size() - 1; i-- > 0;) {
      if (Result<void> done = simulator.key(keys[i], Press::kRelease); !done) return done;
    }
  }
  return {};
}

Result<void> run_type(Simulator& simulator, const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  if (text->find('\0') != std::string::npos) {
    return fail(
        std::string("you tried to simulate invalid input: (the text contained a null byte)"));
  }
  return simulator.device().text(*text);
}

Result<void> run_click(Simulator& simulator, const Json& input,
                       const std::optional<std::string>& text, const Click& click) {
  if (Result<void> moved = move_if_given(simulator, input); !moved) return moved;
  if (Result<void> held = apply_click_modifiers(simulator, text, Press::kPress); !held) return held;
  for (int i = 0; i < click.count; ++i) {
    if (Result<void> done = simulator.device().button(click.button, Press::kClick); !done) {
      return done;
    }
  }
  return apply_click_modifiers(simulator, text, Press::kRelease);
}

Result<void> run_drag(Simulator& simulator, const Json& input, const InputEnv& env) {
  Result<Point> start = required_point(input, "start_coordinate");
  if (!start) return start.failure();
  Result<Point> end = required_point(input, "coordinate");
  if (!end) return end.failure();
  platform::InputDevice& device = simulator.device();
  if (Result<void> done = device.move_to(*start); !done) return done;
  if (Result<void> done = device.button(Button::kLeft, Press::kPress); !done) return done;
  for (Point point : drag_points(*start, *end)) {
    if (Result<void> done = device.move_to(point); !done) return done;
    env.sleep(kDragPause);
  }
  return device.button(Button::kLeft, Press::kRelease);
}

Result<void> run_scroll(Simulator& simulator, const Json& input) {
  if (Result<void> moved = move_if_given(simulator, input); !moved) return moved;
  int64_t notches = input_integer(input, "scroll_amount", 3, 1, 30);
  const Json* direction = input_value(input, "scroll_direction");
  Wheel wheel = scroll_wheel(
      direction != nullptr && direction->is_string() ? direction->get<std::string>() : "down",
      notches);
  return simulator.device().scroll(wheel.units, wheel.axis);
}

Result<Json> run_cursor_position(Simulator& simulator) {
  Result<Point> pointer = simulator.device().pointer_position();
  if (!pointer) return pointer.failure();
  std::optional<ScreenshotOrigin> origin = LAST_SCREENSHOT.get();
  if (!origin) return fail("take a screenshot first");
  int32_t x = truncate_i32((double(pointer->x) - origin->origin_x) * origin->scale);
  int32_t y = truncate_i32((double(pointer->y) - origin->origin_y) * origin->scale);
  return Json("X=" + std::to_string(x) + ", Y=" + std::to_string(y));
}

Result<Json> ok_or(Result<void> done) {
  if (!done) return done.failure();
  return Json(kOk);
}

Result<Json> run_action(const std::string& name, const Json& input, Simulator& simulator,
                        const InputEnv& env) {
  std::optional<std::string> text = input_text(input);
  if (name == "key") return ok_or(run_key(simulator, input, text));
  if (name == "type") return ok_or(run_type(simulator, text));
  if (name == "mouse_move") {
    Result<Point> point = required_point(input, "coordinate");
    if (!point) return point.failure();
    return ok_or(simulator.device().move_to(*point));
  }
  for (const Click& click : kClicks) {
    if (name == click.name) return ok_or(run_click(simulator, input, text, click));
  }
  if (name == "left_click_drag") return ok_or(run_drag(simulator, input, env));
  if (name == "left_mouse_down") {
    return ok_or(simulator.device().button(Button::kLeft, Press::kPress));
  }
  if (name == "left_mouse_up") {
    return ok_or(simulator.device().button(Button::kLeft, Press::kRelease));
  }
  if (name == "scroll") return ok_or(run_scroll(simulator, input));
  return run_cursor_position(simulator);
}

Result<std::unique_ptr<Simulator>> open_simulator(const InputEnv& env) {
  Result<std::unique_ptr<platform::InputDevice>> device = env.open_input();
  if (!device) return device.failure();
  return std::make_unique<Simulator>(std::move(*device));
}

}  // namespace

Simulator::~Simulator() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    (void)device_->key(*it, Press::kRelease);
  }
}

Result<void> Simulator::key(Key key, Press press) {
  Result<void> done = device_->key(key, press);
  if (!done) return done;
  if (press == Press::kPress) held_.push_back(key);
  if (press == Press::kRelease) {
    auto it = std::find(held_.rbegin(), held_.rend(), key);
    if (it != held_.rend()) held_.erase(std::next(it).base());
  }
  return done;
}

Result<Json> execute_input_action(const std::string& name, const Json& input, const InputEnv& env) {
  if (!is_input_action(name)) return fail("unknown action: " + name);
  Result<std::unique_ptr<Simulator>> simulator = open_simulator(env);
  if (!simulator) return simulator.failure();
  return run_action(name, input, **simulator, env);
}

Result<void> press_keys(const std::string& text, const InputEnv& env) {
  Result<std::unique_ptr<Simulator>> simulator = open_simulator(env);
  if (!simulator) return simulator.failure();
  for (Key key : combination_keys(text)) {
    if (Result<void> done = (*simulator)->key(key, Press::kPress); !done) return done;
  }
  (*simulator)->keep_held();
  return {};
}

Result<void> release_keys(const std::string& text, const InputEnv& env) {
  Result<std::unique_ptr<Simulator>> simulator = open_simulator(env);
  if (!simulator) return simulator.failure();
  std::vector<Key> keys = combination_keys(text);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (Result<void> done = (*simulator)->device().key(*it, Press::kRelease); !done) return done;
  }
  return {};
}

Result<void> apply_click_modifiers(Simulator& simulator, const std::optional<std::string>& text,
                                   Press press) {
  if (!text) return {};
  for (const std::string& piece : split_combination(*text)) {
    if (piece.empty()) continue;
    if (Result<void> done = simulator.key(key_from_name(piece), press); !done) return done;
  }
  return {};
}

std::vector<Point> drag_points(Point start, Point end) {
  std::vector<Point> points;
  double dx = double(end.x) - start.x, dy = double(end.y) - start.y;
  for (int k = 1; k <= kDragSteps; ++k) {
    double share = double(k) / kDragSteps;
    // The step is taken whole before the sum is brought into range, so the last move lands on
    // the end even across the whole coordinate range.
    points.push_back({saturate_i32(start.x + static_cast<int64_t>(std::trunc(share * dx))),
                      saturate_i32(start.y + static_cast<int64_t>(std::trunc(share * dy)))});
  }
  return points;
}

Wheel scroll_wheel(const std::string& direction, int64_t notches) {
  auto units = static_cast<int32_t>(120 * notches);
  if (direction == "up") return {units, Axis::kVertical};
  if (direction == "left") return {-units, Axis::kHorizontal};
  if (direction == "right") return {units, Axis::kHorizontal};
  return {-units, Axis::kVertical};
}

}  // namespace tolvy::input
