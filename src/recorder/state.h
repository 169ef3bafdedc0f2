// The recorder's shared state: its settings and what it last reported. `App` holds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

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

}  // namespace tolvy
