// Voice activity detection over converted blocks: a running noise floor, a short lead-in, and
// utterances cut at trailing quiet or at a length limit.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tolvy::audio {

struct VoiceDetector {
  std::deque<std::vector<int16_t>> lead_in;  // blocks last seen outside an utterance, oldest first
  std::vector<int16_t> utterance;            // the utterance in progress
  double silence = 0.0;                      // seconds of quiet at the utterance's end
  float noise_floor = 0.0f;                  // 0 means not yet set
  uint32_t loud_count = 0;                   // consecutive loud blocks outside an utterance
  bool in_utterance = false;
};

// What one block asks to be emitted, in this order.
struct VoiceOutcome {
  std::optional<std::vector<int16_t>> utterance;  // a finished utterance worth delivering
  bool hearing = false;                           // in an utterance after the block
};

// One unmuted block: its 16 kHz samples, its device frame count at `rate`, and its loudness.
VoiceOutcome detect_voice(VoiceDetector& detector, std::span<const int16_t> block, size_t frames,
                          double rate, float loudness);

// A muted block: any utterance in progress is dropped; the floor, lead-in and silence stay.
void mute_voice(VoiceDetector& detector);

}  // namespace tolvy::audio
