#include "audio/internal/convert.h"

#include <cmath>

namespace tolvy::audio {

int16_t to_sample(float m) {
  if (std::isnan(m)) return 0;
  float scaled = std::fmin(std::fmax(m, -1.0f), 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::trunc(scaled));
}

ConvertedBlock convert_block(std::span<const float> block, uint32_t channels, double rate,
                             double& position) {
  const size_t frames = block.size() / channels;
  const double step = rate / kTargetRate;
  ConvertedBlock out;
  out.samples.reserve(static_cast<size_t>(static_cast<double>(frames) / step) + 1);
  float square_sum = 0;
  double p = position;
  for (;;) {
    // Saturating: a negative position is frame 0; one past the block (or NaN) ends it.
    size_t i = !(p < static_cast<double>(frames)) ? frames : (p <= 0 ? 0 : static_cast<size_t>(p));
    if (i >= frames) break;
    const float* frame = block.data() + i * channels;
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    float m = sum / static_cast<float>(channels);
    out.samples.push_back(to_sample(m));
    square_sum += m * m;
    p += step;
  }
  position = p - static_cast<double>(frames);
  if (!out.samples.empty()) {
    out.loudness = std::sqrt(square_sum / static_cast<float>(out.samples.size()));
  }
  return out;
}

}  // namespace tolvy::audio
