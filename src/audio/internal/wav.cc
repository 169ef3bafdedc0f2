#include "audio/internal/wav.h"

namespace tolvy::audio {
namespace {

void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, uint32_t value) {
  put_u16(out, static_cast<uint16_t>(value & 0xffff));
  put_u16(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::string encode_wav(std::span<const int16_t> samples) {
  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);     // format chunk size
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // channels
  put_u32(out, 16000);  // samples per second
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // block alignment
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_size);
  for (int16_t sample : samples) put_u16(out, static_cast<uint16_t>(sample));
  return out;
}

}  // namespace tolvy::audio
