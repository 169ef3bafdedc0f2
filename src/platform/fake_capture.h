// A desktop for tests: displays with known pixels, a scripted window list and foreground window.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture.h"

namespace tolvy::platform {

// An image of one colour.
inline RgbaImage solid_image(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbaImage image{width, height, {}};
  image.pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = 255;
  }
  return image;
}

class FakeCaptureSource : public CaptureSource {
 public:
  struct Display {
    Monitor monitor;
    RgbaImage image;  // what capture() returns
    bool capture_fails = false;
  };

  std::vector<Display> displays;
  std::vector<WindowFacts> window_list;  // top first
  std::optional<uint64_t> foreground;
  std::optional<std::string> monitors_error;  // monitors() fails with it
  std::optional<std::string> windows_error;   // windows() fails with it
  int captures = 0;                           // how many capture() calls were made
  int monitor_reads = 0;                      // how many monitors() calls
  int window_reads = 0;                       // how many windows() calls

  // Adds a display at (x, y) of the given size and colour; its handle is its index.
  Display& add_display(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h,
                       uint8_t grey = 128) {
    Display display;
    display.monitor.handle = static_cast<uint32_t>(displays.size());
    display.monitor.name = std::move(name);
    display.monitor.bounds = {x, y, w, h};
    display.image = solid_image(w, h, grey, grey, grey);
    displays.push_back(std::move(display));
    return displays.back();
  }

  // Adds a normal window below those added before.
  WindowFacts& add_window(uint64_t id, std::string app, std::string title, Bounds bounds) {
    WindowFacts window;
    window.id = id;
    window.pid = 1000 + static_cast<uint32_t>(id);
    window.app = std::move(app);
    window.title = std::move(title);
    window.bounds = bounds;
    window_list.push_back(std::move(window));
    return window_list.back();
  }

  Result<std::vector<Monitor>> monitors() override {
    ++monitor_reads;
    if (monitors_error) return fail(*monitors_error);
    std::vector<Monitor> out;
    for (const Display& display : displays) out.push_back(display.monitor);
    return out;
  }

  Result<RgbaImage> capture(const Monitor& monitor) override {
    ++captures;
    for (const Display& display : displays) {
      if (display.monitor.handle != monitor.handle) continue;
      if (display.capture_fails) return fail("capture failed");
      return display.image;
    }
    return fail("no such display");
  }

  Result<std::vector<WindowFacts>> windows() override {
    ++window_reads;
    if (windows_error) return fail(*windows_error);
    return window_list;
  }

  std::optional<uint64_t> foreground_window() override { return foreground; }
};

}  // namespace tolvy::platform
