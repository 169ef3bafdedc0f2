// The managed application state and its three shared members.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "store/memory_store.h"

namespace tolvy {

// What the recorder last reported: the result of `recorder_status` and the `recorder-status` event.
struct RecorderStatus {
  bool running = false;
  std::string text;
  uint64_t saved = 0;
};

// {"running", "text", "saved"} in that order: the event's payload and the command's answer.
inline Json recorder_status_json(const RecorderStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["text"] = status.text;
  out["saved"] = status.saved;
  return out;
}

struct RecorderState {
  Mutex<std::vector<std::string>> excluded{
      std::vector<std::string>{"1Password", "Bitwarden", "Keychain Access", "Passwords"}};
  Mutex<double> interval{8.0};  // seconds between recorder ticks
  Mutex<RecorderStatus> status;
  std::atomic<bool> running{true};  // recording switched on
};

// The signal that tells a running microphone thread to stop.
struct StopSignal {};

enum class AudioMode : uint8_t { kOff = 0, kPushToTalk = 1, kAmbient = 2 };

struct AudioState {
  Mutex<std::vector<int16_t>> samples;            // the push-to-talk take
  Mutex<std::optional<Sender<StopSignal>>> stop;  // the running microphone thread's
  Mutex<AudioMode> mode{AudioMode::kOff};
  std::atomic<bool> muted{false};
};

struct App {
  std::shared_ptr<MemoryStore> memory;
  std::shared_ptr<RecorderState> recorder;
  std::shared_ptr<AudioState> audio;
};

}  // namespace tolvy
