// Reading a JSON request body field by field. The first problem (not JSON, not an object, a
// missing field, a wrong type, a field the route does not know) becomes the route's answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "server/http/router.h"

namespace tolvy::server {

// The 400 for a body that nests too deep.
Reply too_deep_reply();

class Body {
 public:
  // `known`: every field the route reads; any other is refused.
  Body(const Call& call, std::initializer_list<std::string_view> known);

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  // A whole number that fits 64 bits; 12.0 is one, 12.5 and 1e20 are not.
  int64_t integer(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  // A JSON object as it came; none when absent or null.
  std::optional<Json> optional_object(std::string_view key);
  // A JSON list as it came; its items are the route's to check.
  Json list(std::string_view key);

  bool ok() const { return !problem_; }
  // The answer for the first problem; only when !ok().
  Reply reply() const { return *problem_; }

 private:
  const Json* field(std::string_view key, bool required);
  void wrong_type(std::string_view key, const Text& kind);

  Json value_;
  std::optional<Reply> problem_;
};

}  // namespace tolvy::server
