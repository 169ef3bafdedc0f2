#include "base/base64.h"

#include <array>

namespace tolvy {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

std::string symbol_error(const char* what, uint8_t byte, size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode_base64(const std::vector<uint8_t>& bytes) {
  return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> decode_base64(std::string_view text) {
  // Symbols up to the first "=", then only padding.
  size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    uint8_t byte = static_cast<uint8_t>(text[symbols]);
    if (kReverse[byte] < 0) return fail(symbol_error("Invalid symbol", byte, symbols));
    ++symbols;
  }
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      // Data after padding: the padding byte that came too early is the fault.
      return fail(symbol_error("Invalid symbol", '=', symbols));
    }
  }
  size_t padding = text.size() - symbols;
  if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(symbols));
  size_t expected_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (padding != expected_padding) return fail("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kReverse[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = symbols - 1;
    return fail(symbol_error("Invalid last symbol", static_cast<uint8_t>(text[last]), last));
  }
  return out;
}

}  // namespace tolvy
