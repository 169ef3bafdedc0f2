#include "audio/internal/voice_detector.h"

#include <cmath>

#include "audio/internal/convert.h"

namespace tolvy::audio {
namespace {

constexpr float kFloorStart = 0.004f;
constexpr float kFloorFactor = 3.5f;
constexpr float kThresholdMin = 0.012f;
constexpr float kFloorLoudnessCap = 0.05f;
constexpr size_t kLeadInBlocks = 4;
constexpr uint32_t kLoudBlocksToStart = 2;
constexpr double kMaxUtterance = 30.0;  // seconds
constexpr double kEndSilence = 0.9;     // seconds
constexpr double kMinSpeech = 0.6;      // seconds

}  // namespace

VoiceOutcome detect_voice(VoiceDetector& d, std::span<const int16_t> block, size_t frames,
                          double rate, float loudness) {
  VoiceOutcome outcome;
  if (d.noise_floor == 0.0f) d.noise_floor = kFloorStart;
  // NaN-ignoring: a NaN loudness must not turn the threshold, and then the floor, into NaN for
  // the rest of the session.
  const float threshold = std::fmax(d.noise_floor * kFloorFactor, kThresholdMin);
  const bool loud = loudness > threshold;

  // Either branch, never both: the block that ends an utterance does not feed the next lead-in.
  if (d.in_utterance) {
    d.utterance.insert(d.utterance.end(), block.begin(), block.end());
    d.silence = loud ? 0.0 : d.silence + static_cast<double>(frames) / rate;
    const double length = static_cast<double>(d.utterance.size()) / kTargetRate;
    if (length > kMaxUtterance || d.silence > kEndSilence) {
      d.in_utterance = false;
      d.loud_count = 0;
      std::vector<int16_t> finished;
      finished.swap(d.utterance);
      if (length - d.silence > kMinSpeech) outcome.utterance = std::move(finished);
    }
  } else {
    d.noise_floor = d.noise_floor * 0.95f + std::fmin(loudness, kFloorLoudnessCap) * 0.05f;
    d.lead_in.emplace_back(block.begin(), block.end());
    if (d.lead_in.size() > kLeadInBlocks) d.lead_in.pop_front();
    d.loud_count = loud ? d.loud_count + 1 : 0;
    if (d.loud_count >= kLoudBlocksToStart) {
      d.in_utterance = true;
      d.silence = 0.0;
      d.utterance.clear();
      for (const auto& lead : d.lead_in)
        d.utterance.insert(d.utterance.end(), lead.begin(), lead.end());
      d.lead_in.clear();
    }
  }
  outcome.hearing = d.in_utterance;
  return outcome;
}

void mute_voice(VoiceDetector& d) {
  d.in_utterance = false;
  d.loud_count = 0;
  d.utterance.clear();
}

}  // namespace tolvy::audio
