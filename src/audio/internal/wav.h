// The audio take: 16 kHz mono 16-bit PCM in a WAV file with a 44-byte header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tolvy::audio {

// The WAV file's bytes: the 44-byte header, then each sample low byte first.
std::string encode_wav(std::span<const int16_t> samples);

}  // namespace tolvy::audio
