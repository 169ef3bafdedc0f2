#include "lib/overlay.h"

#include <cmath>
#include <limits>

#include "lib/command_task.h"
#include "lib/commands.h"

namespace tolvy {
namespace {

shell::WindowSettings small_window(std::string label, std::string url, double width,
                                   double height) {
  shell::WindowSettings settings;
  settings.label = std::move(label);
  settings.url = std::move(url);
  settings.title = "Tolvy";
  settings.width = width;
  settings.height = height;
  settings.resizable = false;
  settings.decorations = false;
  settings.always_on_top = true;
  settings.skip_taskbar = true;
  settings.focus = false;  // the user's and the assistant's application keeps the keyboard
  settings.visible_on_all_workspaces = true;
  settings.visible = true;
  return settings;
}

int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);  // toward zero
}

}  // namespace

std::string banner_address(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "index.html#overlay=";
  out.reserve(out.size() + text.size() * 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::pair<double, double> banner_position(const shell::Monitor& display) {
  // The primary display need not start at the screen's origin: RandR may put it anywhere.
  double scale = display.scale_factor > 0 ? display.scale_factor : 1.0;
  return {display.position.x / scale + (display.size.width / scale - 480.0) / 2.0,
          display.position.y / scale + 34.0};
}

shell::PhysicalPosition pointer_position(double x, double y, double scale) {
  return {to_i32(x - 40.0 * scale), to_i32(y - 40.0 * scale)};
}

Result<Json> show_banner(shell::AppHandle& app, const std::optional<std::string>& text) {
  if (std::shared_ptr<shell::Window> open = app.get_window("overlay")) (void)open->close();
  if (!text) return Json();
  Result<std::shared_ptr<shell::Window>> banner =
      app.create_window(small_window("overlay", banner_address(*text), 480, 46));
  if (!banner) return banner.failure();
  (void)(*banner)->remove_menu();
  Result<std::optional<shell::Monitor>> primary = app.primary_monitor();
  if (primary && *primary) {
    auto [x, y] = banner_position(**primary);
    (void)(*banner)->set_logical_position(x, y);
  }
  return Json();
}

Result<Json> show_pointer(shell::AppHandle& app, double x, double y) {
  std::shared_ptr<shell::Window> pointer = app.get_window("pointer");
  if (!pointer) {
    shell::WindowSettings settings = small_window("pointer", "index.html#pointer", 120, 120);
    settings.transparent = true;
    settings.shadow = false;
    Result<std::shared_ptr<shell::Window>> made = app.create_window(settings);
    if (!made) return made.failure();
    pointer = *made;
    (void)pointer->remove_menu();
  }
  (void)pointer->set_ignore_cursor_events(true);
  Result<double> scale = pointer->scale_factor();
  (void)pointer->set_position(pointer_position(x, y, scale ? *scale : 1.0));
  (void)pointer->show();
  return Json();
}

Result<Json> hide_pointer(shell::AppHandle& app) {
  // Closed, not hidden: the next `pointer` makes a new window.
  if (std::shared_ptr<shell::Window> pointer = app.get_window("pointer")) (void)pointer->close();
  return Json();
}

void overlay(CommandTask& task) {
  std::optional<std::string> text = task.args.text_or_null("text");
  std::shared_ptr<shell::AppHandle> app = task.call().handle;
  app->post([app, text = std::move(text), responder = task.hand_off()] {
    responder.answer(show_banner(*app, text));
  });
}

void pointer(CommandTask& task) {
  double x = task.args.number("x");
  double y = task.args.number("y");
  std::shared_ptr<shell::AppHandle> app = task.call().handle;
  app->post(
      [app, x, y, responder = task.hand_off()] { responder.answer(show_pointer(*app, x, y)); });
}

void pointer_hide(CommandTask& task) {
  std::shared_ptr<shell::AppHandle> app = task.call().handle;
  app->post([app, responder = task.hand_off()] { responder.answer(hide_pointer(*app)); });
}

}  // namespace tolvy
