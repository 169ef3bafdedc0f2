// The control banner (`overlay`) and the guidance pointer (`pointer`): two small windows on the
// same page as the main window, told apart by the fragment of their address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace tolvy {

// "index.html#overlay=" and every byte of the text's UTF-8 form as "%" and two upper-case
// hexadecimal digits, letters and digits included.
std::string banner_address(std::string_view text);

// The banner's top-left corner in logical pixels: centred on the primary display, 34 below its
// top, wherever the display lies on the screen.
std::pair<double, double> banner_position(const shell::Monitor& display);

// The pointer window's top-left corner in physical pixels, so that the arrow's tip (40 logical
// pixels into the page) lies on the point (x, y). Truncated toward zero and clamped to 32 bits;
// a value that is not a number becomes 0.
shell::PhysicalPosition pointer_position(double x, double y, double scale);

// The window work of the three commands. Thread: event loop. Only a failed window creation
// fails a call, with the shell's own text.
Result<Json> show_banner(shell::AppHandle& app, const std::optional<std::string>& text);
Result<Json> show_pointer(shell::AppHandle& app, double x, double y);
Result<Json> hide_pointer(shell::AppHandle& app);

}  // namespace tolvy
