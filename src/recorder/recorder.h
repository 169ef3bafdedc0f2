// The screen recorder: one thread that, for the life of the process, wakes at the set interval,
// captures every display and keeps the screen memory up to date. A display that changed since
// the frame last stored for it gets a new frame with its recognised text; one that shows the same
// screen only moves its frame's last_seen on. Outcomes go to `RecorderStatus` and the events
// `screen-changed` and `recorder-status`.
//
// Start it with start_recorder() (the setup hook does, once).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/regions.h"
#include "platform/capture.h"
#include "recorder/state.h"
#include "shell/app_handle.h"
#include "store/memory_store.h"

namespace tolvy::recorder {

// Starts the recorder thread with the application handle, the store and the recorder's state. The
// thread runs until the process ends; a second call does nothing. Thread: any.
void start_recorder(std::shared_ptr<shell::AppHandle> handle, std::shared_ptr<MemoryStore> store,
                    std::shared_ptr<RecorderState> state);

// What a tick needs of the world. The thread uses the system's; tests give fakes.
class RecorderEnv {
 public:
  virtual ~RecorderEnv() = default;
  virtual void sleep(double seconds) = 0;
  // Now as Unix seconds with millisecond resolution.
  virtual double now() = 0;
  virtual std::optional<platform::LastInput> last_input() = 0;
  // The desktop; null when it cannot be reached at the moment.
  virtual platform::CaptureSource* capture_source() = 0;
  // Told when capturing failed, so that a lost connection can be opened anew next time.
  virtual void capture_failed() {}
  // The text of the regions of a display's image, in their order.
  virtual std::string recognise(const platform::RgbaImage& image,
                                const std::vector<capture::ScreenRegion>& regions) = 0;
};

// The system's: real sleeps, the wall clock, the desktop's idle time, its displays (connected at
// first use and again after a failure) and text recognition.
std::unique_ptr<RecorderEnv> system_recorder_env();

// What the recorder keeps of the frame last stored for a display.
struct LastFrame {
  std::vector<uint8_t> thumbnail;
  std::string signature;  // app "|" title, as captured
  int64_t frame_id = 0;
};

// By display name; owned by the recorder thread alone and never pruned.
using LastFrames = std::map<std::string, LastFrame>;

// One tick: sleep for the interval, then record (or report why not). Thread: the recorder's.
void recorder_tick(RecorderEnv& env, shell::AppHandle& handle, MemoryStore& store,
                   RecorderState& state, LastFrames& last_frames);

// Updates the status and emits `recorder-status` while still holding the status lock (emitting
// never blocks).
void set_recorder_status(RecorderState& state, shell::AppHandle& handle, const std::string& text,
                         bool saved);

// The pieces of a tick.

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
