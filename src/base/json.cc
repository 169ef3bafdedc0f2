#include "base/json.h"

namespace tolvy {

bool json_nests_deeper_than(std::string_view text, size_t limit) {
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
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_json_bounded(std::string_view text, std::string_view what) {
  // Copying and writing a value recurse once a level, so a deep enough value from outside ends
  // the process on a stack overflow; the depth is counted on the text before any of that.
  if (json_nests_deeper_than(text, kMaxJsonDepth)) {
    return fail(std::string(what) + " are nested deeper than " + std::to_string(kMaxJsonDepth) +
                " levels");
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(std::string(what) + " are not valid JSON");
  return value;
}

Json parse_json_text(std::string_view text, bool* too_deep) {
  bool deep = json_nests_deeper_than(text, kMaxJsonDepth);
  if (too_deep != nullptr) *too_deep = deep;
  if (deep) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace tolvy
