#include "input/computer.h"

#include <exception>
#include <thread>

#include "base/base64.h"
#include "base/channel.h"
#include "capture/capture.h"
#include "capture/image.h"
#include "input/internal/actions.h"
#include "input/internal/screenshot.h"
#include "input/internal/values.h"

namespace tolvy::input {
namespace {

using namespace std::chrono_literals;

// After a successful input action the desktop is given time to show its effect before the
// model looks again.
constexpr auto kSettle = 250ms;
constexpr double kMaxWait = 30;
constexpr double kMaxHold = 10;

Json ok() { return Json("OK"); }

// Runs `job` on the event-loop thread and waits for its one reply, without a time limit.
template <class T>
Result<T> on_event_loop(shell::EventSink& app, std::function<Result<T>()> job) {
  auto [sender, receiver] = make_channel<Result<T>>();
  app.post([job = std::move(job), sender = std::move(sender)] {
    try {
      sender.send(job());
    } catch (const std::exception& error) {
      sender.send(fail(std::string(error.what())));
    }
  });
  std::optional<Result<T>> reply = receiver.recv();
  if (!reply) return fail(std::string(kClosedChannel));
  return std::move(*reply);
}

InputEnv input_env(const ComputerEnv& env) { return InputEnv{env.open_input, env.sleep}; }

// Takes back the keys mapped for characters once the receiving programs have had their time
// with them. Its own failure changes nothing about the action's answer.
void restore_keyboard(shell::EventSink& app, const InputEnv& env) {
  (void)on_event_loop<void>(app, [env]() -> Result<void> {
    Result<std::unique_ptr<platform::InputDevice>> device = env.open_input();
    if (!device) return device.failure();
    return (*device)->restore_keyboard();
  });
}

Result<std::vector<capture::ScreenCapture>> capture_all(const ComputerEnv& env) {
  Result<std::unique_ptr<platform::CaptureSource>> source = env.open_capture();
  if (!source) return source.failure();
  // One reading of the desktop: the focus and the captures agree on the windows.
  capture::DesktopFacts desktop = capture::read_desktop(**source);
  return capture::capture_screens(**source, desktop, capture::focused_window_info(desktop));
}

Result<Json> screenshot(const ComputerEnv& env) {
  Result<std::vector<capture::ScreenCapture>> captures = capture_all(env);
  if (!captures) return captures.failure();
  std::vector<Bounds> rects;
  for (const capture::ScreenCapture& screen : *captures) {
    rects.push_back({screen.x, screen.y, screen.w, screen.h});
  }
  ScreenshotLayout layout = layout_screenshot(rects);
  RgbaImage canvas = compose_screenshot(layout, *captures);
  LAST_SCREENSHOT.set(ScreenshotOrigin{layout.min_x, layout.min_y, layout.q});
  Json content = screenshot_image_block(canvas);
  if (captures->size() >= 2) {
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = screenshot_text(layout, *captures);
    content.insert(content.begin(), std::move(text));
  }
  return content;
}

Result<Json> zoom(const Json& input, const ComputerEnv& env) {
  const Json* region = input_value(input, "region");
  if (region == nullptr || !region->is_array()) return fail("region missing");
  Region corners{};
  size_t count = 0;
  for (const Json& element : *region) {
    if (!element.is_number()) continue;
    if (count == 4) return fail("region must be [x0, y0, x1, y1]");
    corners[count++] = element.get<double>();
  }
  if (count != 4) return fail("region must be [x0, y0, x1, y1]");
  std::optional<ScreenshotOrigin> origin = LAST_SCREENSHOT.get();
  if (!origin) return fail("take a screenshot first");

  Result<std::vector<capture::ScreenCapture>> captures = capture_all(env);
  if (!captures) return captures.failure();
  std::vector<ZoomDisplay> displays;
  for (const capture::ScreenCapture& screen : *captures) {
    displays.push_back({{screen.x, screen.y, screen.w, screen.h},
                        screen.image.width,
                        screen.image.height,
                        screen.scale});
  }
  Result<Crop> crop = zoom_crop(corners, *origin, displays);
  if (!crop) return crop.failure();
  RgbaImage image = crop_image((*captures)[crop->display].image, *crop);
  Size size = zoom_size(image.width, image.height);
  if (size.w != image.width || size.h != image.height) {
    image = capture::resize_image(image, size.w, size.h);
  }
  return screenshot_image_block(image);
}

Result<Json> pause_for(const Json& input, const ComputerEnv& env) {
  env.sleep(std::chrono::duration<double>(input_duration(input, kMaxWait)));
  return ok();
}

Result<Json> hold_key(const Json& input, const ComputerEnv& env) {
  std::string text = input_text(input).value_or("");
  double seconds = input_duration(input, kMaxHold);
  std::shared_ptr<shell::EventSink> app = env.app ? env.app() : nullptr;
  if (!app) return fail("input not initialised");
  InputEnv jobs = input_env(env);
  Result<void> pressed = on_event_loop<void>(*app, [text, jobs] { return press_keys(text, jobs); });
  if (!pressed) {
    restore_keyboard(*app, jobs);
    return pressed.failure();
  }
  env.sleep(std::chrono::duration<double>(seconds));
  Result<void> released =
      on_event_loop<void>(*app, [text, jobs] { return release_keys(text, jobs); });
  restore_keyboard(*app, jobs);
  if (!released) return released.failure();
  return ok();
}

Result<Json> input_action(const std::string& name, const Json& input, const ComputerEnv& env) {
  std::shared_ptr<shell::EventSink> app = env.app ? env.app() : nullptr;
  if (!app) return fail("input not initialised");
  InputEnv jobs = input_env(env);
  Result<Json> reply = on_event_loop<Json>(
      *app, [name, input, jobs] { return execute_input_action(name, input, jobs); });
  if (reply) env.sleep(kSettle);
  restore_keyboard(*app, jobs);
  return reply;
}

}  // namespace

ComputerEnv ComputerEnv::system(std::function<std::shared_ptr<shell::EventSink>()> app) {
  ComputerEnv env;
  env.app = std::move(app);
  env.open_capture = platform::open_capture_source;
  env.open_input = platform::open_input_device;
  env.sleep = [](std::chrono::duration<double> pause) { std::this_thread::sleep_for(pause); };
  return env;
}

Result<Json> run_computer_action(const std::string& name, const Json& input,
                                 const ComputerEnv& env) {
  if (name == "screenshot") return screenshot(env);
  if (name == "zoom") return zoom(input, env);
  if (name == "wait") return pause_for(input, env);
  if (name == "hold_key") return hold_key(input, env);
  return input_action(name, input, env);
}

Result<Point> map_coordinate(const Json& value) {
  if (!value.is_array()) return fail("coordinate missing");
  auto number = [&](size_t i) {
    return i < value.size() && value[i].is_number() ? value[i].get<double>() : 0.0;
  };
  double x = number(0), y = number(1);
  std::optional<ScreenshotOrigin> origin = LAST_SCREENSHOT.get();
  if (!origin) return fail("take a screenshot first so coordinates have a reference");
  return Point{saturate_i32(int64_t{origin->origin_x} + truncate_i32(x / origin->scale)),
               saturate_i32(int64_t{origin->origin_y} + truncate_i32(y / origin->scale))};
}

Json screenshot_image_block(const platform::RgbaImage& image) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = "image/jpeg";
  source["data"] = encode_base64(capture::encode_jpeg(image, 75));
  Json block = Json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return Json::array({std::move(block)});
}

}  // namespace tolvy::input
