// The store's one variable-length integer: seven bits a byte, the lowest first, the high bit set
// on every byte but the last. The term index's lists and the ranked search's kept matches are
// written in it; most steps and counts fit one byte.
#pragma once

#include <cstdint>

namespace tolvy::store {

// Appends `value` to `out`, a std::string or a std::vector<uint8_t>.
template <class Bytes>
inline void put_varint(Bytes& out, uint64_t value) {
  using Byte = typename Bytes::value_type;
  while (value >= 0x80) {
    out.push_back(static_cast<Byte>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<Byte>(value));
}

// The varint at `at`, moving past it; false when the bytes end inside it or it runs past 64 bits.
inline bool get_varint(const uint8_t*& at, const uint8_t* end, uint64_t* value) {
  if (at < end && *at < 0x80) {
    *value = *at++;
    return true;
  }
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= end) return false;
    const uint8_t byte = *at++;
    result |= uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// The same for bytes this process wrote itself, of values below 2^32: nothing to check.
inline uint32_t get_varint32(const uint8_t*& at) {
  uint32_t value = *at & 0x7f;
  for (int shift = 7; *at++ & 0x80; shift += 7) value |= uint32_t(*at & 0x7f) << shift;
  return value;
}

}  // namespace tolvy::store
