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
#include "platform/capture.h"
#include "recognition/regions.h"
#include "recorder/state.h"
#include "shell/event_sink.h"
#include "store/memory_store.h"

namespace tolvy::recorder {

// Starts the recorder thread with the shell's event sink, the store and the recorder's state. The
// thread runs until the process ends; a second call does nothing. Thread: any.
void start_recorder(std::shared_ptr<shell::EventSink> handle,
                    std::shared_ptr<store::MemoryStore> store,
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
  // The text of the regions of a display's image, in their order. The image is handed over: the
  // read may let go of its pixels once it needs them no more.
  virtual std::string recognise(platform::RgbaImage image,
                                const std::vector<recognition::ScreenRegion>& regions) = 0;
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
void recorder_tick(RecorderEnv& env, shell::EventSink& handle, store::MemoryStore& store,
                   RecorderState& state, LastFrames& last_frames);

// Updates the status and emits `recorder-status` while still holding the status lock (emitting
// never blocks).
void set_recorder_status(RecorderState& state, shell::EventSink& handle, const std::string& text,
                         bool saved);

}  // namespace tolvy::recorder
