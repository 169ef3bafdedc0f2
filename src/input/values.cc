#include "input/internal/values.h"

#include <cmath>
#include <limits>

namespace tolvy::input {

const Json* input_value(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

std::optional<std::string> input_text(const Json& input) {
  const Json* text = input_value(input, "text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

int64_t input_integer(const Json& input, std::string_view key, int64_t fallback, int64_t low,
                      int64_t high) {
  const Json* value = input_value(input, key);
  int64_t number = fallback;
  if (value == nullptr) return fallback;
  if (value->is_number_unsigned()) {
    uint64_t unsigned_number = value->get<uint64_t>();
    if (unsigned_number > uint64_t(std::numeric_limits<int64_t>::max())) return fallback;
    number = static_cast<int64_t>(unsigned_number);
  } else if (value->is_number_integer()) {
    number = value->get<int64_t>();
  } else {
    return fallback;
  }
  return number < low ? low : number > high ? high : number;
}

double input_duration(const Json& input, double cap) {
  const Json* value = input_value(input, "duration");
  double seconds = value != nullptr && value->is_number() ? value->get<double>() : 1.0;
  // A pause cannot be negative: it is no pause.
  if (!(seconds > 0)) return 0;
  return seconds < cap ? seconds : cap;
}

int32_t truncate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int32_t saturate_i32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace tolvy::input
