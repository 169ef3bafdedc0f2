// The pieces of a recorder tick, for the recorder and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "recorder/recorder.h"

namespace tolvy::recorder {

// The interval as a sleep: never below 2 s (NaN counts as 2 s), and at most a day.
double sleep_seconds(double interval);
// Seconds since the last input, the tick counter's wrap-around taken into account.
double idle_seconds(const platform::LastInput& input);
inline constexpr double kIdleSeconds = 300.0;
// Whether the application is this program or one the user excluded (whole name, ASCII case
// ignored).
bool is_left_out(const std::string& app, const std::vector<std::string>& excluded);
// A thumbnail whose every byte is 7 or less: the display shows nothing (or may not be read).
bool is_black(const std::vector<uint8_t>& thumbnail);
// Same window and a mean thumbnail difference below 1.5 of 255.
bool is_duplicate(const LastFrame& last, const std::string& signature,
                  const std::vector<uint8_t>& thumbnail);
// With several displays the title says which display it was on: "Inbox [HDMI-1]".
std::string stored_title(const std::string& title, const std::string& display, size_t displays);

}  // namespace tolvy::recorder
