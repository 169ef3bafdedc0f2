// The computer-control executor: one action of the model's computer tool (screenshot, zoom,
// wait, mouse and keyboard), answered as the content of a tool result.
//
// Screenshots, zooms and pauses run on the calling thread (a blocking-pool thread); every mouse
// and keyboard action is posted to the event-loop thread through the shell's handle and
// waited for there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/capture.h"
#include "platform/input.h"
#include "shell/event_sink.h"

namespace tolvy::input {

using platform::Point;

// How the last composite screenshot lies on the desktop: a screenshot pixel (px, py) stands for
// the desktop point (origin_x + px / scale, origin_y + py / scale).
struct ScreenshotOrigin {
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  double scale = 1.0;
};

// Empty until the first successful screenshot, replaced by each later one. Read by copying
// under the lock.
inline Mutex<std::optional<ScreenshotOrigin>> LAST_SCREENSHOT;

// What an action reaches of the system. Every member may be called from any thread.
struct ComputerEnv {
  // The shell's event loop; null until the setup hook has set the handle.
  std::function<std::shared_ptr<shell::EventSink>()> app;
  std::function<Result<std::unique_ptr<platform::CaptureSource>>()> open_capture;
  // Called on the event-loop thread, once per input job.
  std::function<Result<std::unique_ptr<platform::InputDevice>>()> open_input;
  std::function<void(std::chrono::duration<double>)> sleep;

  // The user's desktop and real pauses, with `app` as given.
  static ComputerEnv system(std::function<std::shared_ptr<shell::EventSink>()> app);
};

// Thread: a blocking-pool thread, never the event loop (input actions wait for it).
Result<Json> run_computer_action(const std::string& name, const Json& input,
                                 const ComputerEnv& env);

// The blocking job of `computer_action`.
inline Result<Json> computer_action_task(const std::string& name, const Json& input,
                                         const ComputerEnv& env) {
  return run_computer_action(name, input, env);
}

// A [x, y] pair of screenshot pixels as a desktop point. Fails with "coordinate missing" when
// the value is not an array and with "take a screenshot first so coordinates have a reference"
// before the first screenshot. Thread: any.
Result<Point> map_coordinate(const Json& value);

// [{"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": …}}]
// with the image as a JPEG of quality 75.
Json screenshot_image_block(const platform::RgbaImage& image);

}  // namespace tolvy::input
