// The JSON type of commands and events: objects keep the order in which keys were written.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace tolvy {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The deepest nesting taken from outside (page input, downloaded manifests): far beyond any
// real message.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether JSON text opens more than `limit` objects or lists inside each other; counted on the
// text alone, so that no parsed value need ever exist.
bool json_nests_deeper_than(std::string_view text, size_t limit);

// Parses JSON text from outside; `what` names it in the errors ("the arguments"): "{what} are
// nested deeper than 512 levels", "{what} are not valid JSON".
Result<Json> parse_json_bounded(std::string_view text, std::string_view what);

// The same for callers that test the value: a discarded value when the text is not JSON or nests
// too deep; `too_deep`, when given, says whether it was the latter.
Json parse_json_text(std::string_view text, bool* too_deep = nullptr);

}  // namespace tolvy
