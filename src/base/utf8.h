// UTF-8: strict and lossy decoding of bytes, and counting and cutting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy {

// The bytes unchanged when they are valid UTF-8. Errors:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (the text ends inside a character).
Result<std::string> decode_utf8(std::string_view bytes);

// The bytes with every maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Code points of valid UTF-8 text.
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// The number of characters (code points) of valid UTF-8 text.
size_t count_chars(std::string_view text);

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);

// The largest character boundary of valid UTF-8 text at or before byte `pos`.
size_t floor_char_boundary(std::string_view text, size_t pos);

}  // namespace tolvy
