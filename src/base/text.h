// Small helpers shared across the back end: Unicode white space and lower case, splitting,
// trimming, hex and percent-decoding, local time and the current time, and the system's text for an
// error code.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tolvy {

// Unicode White_Space (not isspace: U+0085, U+00A0, U+3000 and the others count, U+200B does not).
bool is_white_space(char32_t c);

// Unicode's full lower-case mapping of valid UTF-8 text (the text unchanged if it fails).
std::string lower_case(std::string_view text);

// Only A-Z change: for names of protocols, keys and identifiers, never for a user's text.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// `text` with each valid %XX decoded (others kept as they stand), and `+` as a space when
// `plus_is_space` (a form's or a query's encoding). Bytes out, not checked as UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The pieces of `text` between each `separator`, empty ones kept: "a..b" is {"a", "", "b"}, "" is
// {""}. The pieces view `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// Valid UTF-8 text without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// `time` as local time in strftime's `format` ("%Y-%m-%d %H:%M:%S").
std::string format_local_time(std::time_t time, const char* format);

// Now as Unix seconds, UTC, with millisecond resolution.
double unix_now();

// The system's message for an error code, then " (os error {code})".
std::string os_error_text(int code);

}  // namespace tolvy
