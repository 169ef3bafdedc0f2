// Reading an action's `input` and the integer arithmetic of coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvy::input {

// The value of `key`; null when it is absent or `input` is not an object at all (null, a
// number...), which counts as every key missing.
const Json* input_value(const Json& input, std::string_view key);

// `text` when it is a string.
std::optional<std::string> input_text(const Json& input);

// A JSON integer clamped to [low, high]; `fallback` for anything else: a missing key, another
// type, a number written with a fraction or an exponent, an integer beyond the signed 64 bits.
int64_t input_integer(const Json& input, std::string_view key, int64_t fallback, int64_t low,
                      int64_t high);

// `duration` in seconds: any number, else 1; at most `cap`, and a negative one counts as 0.
double input_duration(const Json& input, double cap);

// Toward zero, saturating at the ends of the signed 32 bits; NaN gives 0.
int32_t truncate_i32(double value);

// A wide sum brought back into the signed 32 bits.
int32_t saturate_i32(int64_t value);

}  // namespace tolvy::input
