// Conversion of a device block to 16 kHz mono 16-bit samples, and its loudness.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvy::audio {

inline constexpr double kTargetRate = 16000.0;

struct ConvertedBlock {
  std::vector<int16_t> samples;
  float loudness = 0;  // RMS of the unclamped mono values; 0 for a block that gave no samples
};

// Picks the frame at or just before each 16 kHz position (no interpolation, no filter) and mixes
// its channels. `position` is the fractional frame position carried from block to block.
// `channels` and `rate` are positive.
ConvertedBlock convert_block(std::span<const float> block, uint32_t channels, double rate,
                             double& position);

// m clamped to [-1, 1] and scaled by 32,767; NaN gives 0.
int16_t to_sample(float m);

}  // namespace tolvy::audio
