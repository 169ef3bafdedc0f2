#include "base/utf8.h"

#include <cstdint>

namespace tolvy {
namespace {

// One step of decoding: a character and its length, or an invalid sequence of `length` bytes
// (length 0: the bytes end inside a character that was valid so far).
struct Step {
  char32_t c = 0;
  size_t length = 0;
  bool valid = false;
};

Step next(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t c;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, false};
    uint8_t b = at(i + k);
    uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, k, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1, true};
}

}  // namespace

Result<std::string> decode_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Step step = next(bytes, i);
    if (step.valid) {
      i += step.length;
    } else if (step.length == 0) {
      return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
    } else {
      return fail("invalid utf-8 sequence of " + std::to_string(step.length) +
                  " bytes from index " + std::to_string(i));
    }
  }
  return std::string(bytes);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Step step = next(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Step step = next(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += step.length == 0 ? bytes.size() - i : step.length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Step step = next(text, i);
    if (step.valid) {
      out += step.c;
      i += step.length;
    } else {
      out += U'\uFFFD';
      i += step.length == 0 ? text.size() - i : step.length;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char ch : text) n += (static_cast<uint8_t>(ch) & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

size_t floor_char_boundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace tolvy
