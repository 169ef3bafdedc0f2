// Windows of the shell as the program sees them: settings to create one, the operations on a
// living window, its events, and the monitors it lies on.
//
// Thread: every method of Window runs on the event-loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::shell {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One display. Every position and size is in physical pixels of the screen coordinates.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The area without docked bars (panels, taskbars).
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// What a new window gets. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;  // an address inside the page assets: "index.html", "index.html#pointer"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the focus when shown
  bool visible_on_all_workspaces = false;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool dark_theme = false;
  std::optional<Rgba> background;
};

struct WindowEvent {
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kUnfocused, kMoved, kResized };
  Kind kind;

  // Only for kCloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // False once the window is destroyed; every request then fails.
  virtual bool alive() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  // A close request, as when the user closes the window: the window-event handler may keep it.
  virtual Result<void> close() = 0;
  virtual Result<void> remove_menu() = 0;

  // The monitor that holds the window; none when the shell cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<double> scale_factor() = 0;
  // With the frame the window manager draws around it.
  virtual Result<PhysicalSize> outer_size() = 0;
  // The client area alone.
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  // Moves the outer top-left corner.
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<void> set_logical_position(double x, double y) = 0;
  // Lets clicks fall through to the window beneath.
  virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;
};

}  // namespace tolvy::shell
