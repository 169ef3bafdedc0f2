// The JSON type of commands and events: objects keep the order in which keys were written.
#pragma once

#include <nlohmann/json.hpp>

namespace tolvy {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvy
