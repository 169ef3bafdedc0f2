// The microphone's shared state: the mode, the push-to-talk take and the running session's stop
// signal. `App` holds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"

namespace tolvy {

// The signal that tells a running microphone thread to stop.
struct StopSignal {};

enum class AudioMode : uint8_t { kOff = 0, kPushToTalk = 1, kAmbient = 2 };

struct AudioState {
  Mutex<std::vector<int16_t>> samples;            // the push-to-talk take
  Mutex<std::optional<Sender<StopSignal>>> stop;  // the running microphone thread's
  Mutex<AudioMode> mode{AudioMode::kOff};
  std::atomic<bool> muted{false};
};

}  // namespace tolvy
