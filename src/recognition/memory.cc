#include "recognition/memory.h"

#include <algorithm>

namespace tolvy::recognition {

void RecognitionMemory::start_call() {
  std::erase_if(strips_,
                [&](const Strip& strip) { return calls_ - strip.last_call >= kRememberedCalls; });
  ++calls_;
  reused_ = 0;
}

const std::vector<std::string>* RecognitionMemory::recall(uint64_t hash) {
  for (Strip& strip : strips_) {
    if (strip.hash != hash) continue;
    strip.last_call = calls_;
    ++reused_;
    return &strip.lines;
  }
  return nullptr;
}

void RecognitionMemory::remember(uint64_t hash, std::vector<std::string> lines) {
  if (std::any_of(strips_.begin(), strips_.end(),
                  [&](const Strip& strip) { return strip.hash == hash; })) {
    return;
  }
  strips_.push_back({hash, std::move(lines), calls_});
}

}  // namespace tolvy::recognition
