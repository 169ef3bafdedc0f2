#include "base/json.h"

namespace tolvy {

Result<Json> parse_json_bounded(std::string_view text, std::string_view what) {
  // Copying and writing a value recurse once a level, so a deep enough value from outside ends
  // the process on a stack overflow; the depth is counted on the text before any of that.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return fail(std::string(what) + " are nested deeper than " + std::to_string(kMaxJsonDepth) +
                    " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(std::string(what) + " are not valid JSON");
  return value;
}

}  // namespace tolvy
