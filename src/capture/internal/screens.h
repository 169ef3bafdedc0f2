// The pieces of the display capture, for it and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace tolvy::capture {

// The windows that count, in the order given (top of the stack first).
std::vector<ListedWindow> filter_window_list(const std::vector<platform::WindowFacts>& windows);

// The display a window is on: the one it overlaps most, else the nearest. None without displays.
std::optional<uint32_t> monitor_of(const Bounds& window,
                                   const std::vector<platform::Monitor>& monitors);

// The name of display `index`: the system's name, else the monitor's own, else "screen-{index}".
std::string display_name(const platform::Monitor& monitor, size_t index);

// Stable: focused first, then x ascending, then y ascending.
void sort_captures(std::vector<ScreenCapture>& captures);

}  // namespace tolvy::capture
