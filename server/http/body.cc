#include "server/http/body.h"

#include <cmath>
#include <cstdint>

#include "base/utf8.h"

namespace tolvy::server {
namespace {

const Text kText{"a text", "texti"};
const Text kBoolean{"true or false", "satt eða ósatt"};
const Text kTexts{"a list of texts", "listi af textum"};
const Text kObject{"an object", "hlutur"};
const Text kInteger{"a whole number", "heil tala"};
const Text kList{"a list", "listi"};

}  // namespace

Reply too_deep_reply() {
  std::string levels = std::to_string(kMaxJsonDepth);
  return Reply::error(400, "too_deep",
                      Text{"The request is nested deeper than " + levels + " levels.",
                           "Beiðnin er hreiðruð dýpra en " + levels + " stig."});
}

Body::Body(const Call& call, std::initializer_list<std::string_view> known) {
  std::string_view text = call.request.body;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    value_ = Json::object();  // an empty body reads as {}
    return;
  }
  bool too_deep = false;
  value_ = parse_json_text(text, &too_deep);
  if (too_deep) {
    problem_ = too_deep_reply();
    return;
  }
  if (value_.is_discarded() || !is_valid_utf8(text)) {
    problem_ = Reply::error(400, "bad_json", texts::kBadJson);
    return;
  }
  if (!value_.is_object()) {
    problem_ = Reply::error(
        400, "bad_request",
        Text{"The request must be a JSON object.", "Beiðnin verður að vera JSON-hlutur."});
    return;
  }
  for (const auto& [key, unused] : value_.items()) {
    bool listed = false;
    for (std::string_view name : known) listed = listed || name == key;
    if (!listed) {
      problem_ = Reply::error(400, "unknown_field",
                              Text{"Unknown field “{}”.", "Óþekktur reitur „{}“."}.format({key}));
      return;
    }
  }
}

const Json* Body::field(std::string_view key, bool required) {
  if (problem_) return nullptr;
  auto found = value_.find(key);
  if (found == value_.end() || (!required && found->is_null())) {
    if (required) {
      problem_ =
          Reply::error(400, "missing_field",
                       Text{"The field “{}” is missing.", "Reitinn „{}“ vantar."}.format({key}));
    }
    return nullptr;
  }
  return &*found;
}

void Body::wrong_type(std::string_view key, const Text& kind) {
  std::string name(key);
  problem_ = Reply::error(400, "bad_field",
                          Text{"The field “" + name + "” must be " + kind.en + ".",
                               "Reiturinn „" + name + "“ verður að vera " + kind.is + "."});
}

std::string Body::text(std::string_view key) {
  if (const Json* found = field(key, true)) {
    if (found->is_string()) return found->get<std::string>();
    wrong_type(key, kText);
  }
  return "";
}

std::optional<std::string> Body::optional_text(std::string_view key) {
  if (const Json* found = field(key, false)) {
    if (found->is_string()) return found->get<std::string>();
    wrong_type(key, kText);
  }
  return std::nullopt;
}

bool Body::boolean(std::string_view key) {
  if (const Json* found = field(key, true)) {
    if (found->is_boolean()) return found->get<bool>();
    wrong_type(key, kBoolean);
  }
  return false;
}

int64_t Body::integer(std::string_view key) {
  if (const Json* found = field(key, true)) {
    if (found->is_number_integer() &&
        !(found->is_number_unsigned() && found->get<uint64_t>() > INT64_MAX)) {
      return found->get<int64_t>();
    }
    // Beyond 2^53 a double no longer holds every whole number.
    if (found->is_number_float()) {
      double value = found->get<double>();
      if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0) {
        return static_cast<int64_t>(value);
      }
    }
    wrong_type(key, kInteger);
  }
  return 0;
}

std::vector<std::string> Body::texts(std::string_view key) {
  std::vector<std::string> out;
  if (const Json* found = field(key, true)) {
    bool all_texts = found->is_array();
    for (const Json& item : found->is_array() ? *found : Json::array()) {
      all_texts = all_texts && item.is_string();
      if (all_texts) out.push_back(item.get<std::string>());
    }
    if (!all_texts) {
      wrong_type(key, kTexts);
      out.clear();
    }
  }
  return out;
}

std::optional<bool> Body::optional_boolean(std::string_view key) {
  if (const Json* found = field(key, false)) {
    if (found->is_boolean()) return found->get<bool>();
    wrong_type(key, kBoolean);
  }
  return std::nullopt;
}

std::optional<Json> Body::optional_object(std::string_view key) {
  if (const Json* found = field(key, false)) {
    if (found->is_object()) return *found;
    wrong_type(key, kObject);
  }
  return std::nullopt;
}

Json Body::list(std::string_view key) {
  if (const Json* found = field(key, true)) {
    if (found->is_array()) return *found;
    wrong_type(key, kList);
  }
  return Json::array();
}

}  // namespace tolvy::server
