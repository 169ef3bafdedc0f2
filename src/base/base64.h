// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy {

std::string encode_base64(std::string_view bytes);
std::string encode_base64(const std::vector<uint8_t>& bytes);

// Strict decoding: canonical padding, no white space, no stray bits in the last symbol.
// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> decode_base64(std::string_view text);

}  // namespace tolvy
