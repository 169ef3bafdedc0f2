#include "lib/command.h"

#include <cmath>
#include <limits>
#include <set>

#include "lib/app.h"
#include "store/memory_store.h"

namespace tolvy {
namespace {

// Finds the first key given twice in an object nested `depth` levels down (1: the arguments
// object itself). nlohmann keeps the last of two equal keys without a word.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateFinder(size_t depth) : depth_(depth) {}
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (keys_.size() == depth_ && !keys_.back().insert(key).second) {
      duplicate = key;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();  // arrays count as a level
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  size_t depth_;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<std::string> first_duplicate_key(const std::string& text, size_t depth) {
  if (text.empty()) return std::nullopt;
  DuplicateFinder finder(depth);
  Json::sax_parse(text, &finder);
  return finder.duplicate;
}

namespace {

std::string integer_text(const Json& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<uint64_t>())
                                    : std::to_string(value.get<int64_t>());
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_json(value) + ", expected " + std::string(expected);
}

double json_number(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return value.get<double>();
}

// Decoding one value of a kind; a reason text on failure.
Result<std::string> as_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<double> as_number(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return json_number(v);
}
Result<int64_t> as_integer(const Json& v) {
  if (!v.is_number_integer()) return fail(invalid_type(v, "i64"));
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(invalid_value(v, "i64"));
  }
  return v.get<int64_t>();
}

}  // namespace

Result<CommandArgs> CommandArgs::parse(std::string text) {
  CommandArgs args;
  Result<Json> value = parse_json_bounded(text, "the arguments");
  if (!value) return value.failure();
  args.value = std::move(*value);
  args.text = std::move(text);
  return args;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + integer_text(value) + "`";
    case Json::value_t::number_float: {
      Json copy = value;
      return "floating point `" + copy.dump() + "`";
    }
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::shared_ptr<App> app_state(shell::AppHandle& handle) { return handle.managed().get<App>(); }

std::shared_ptr<App> app_state_arg(const CommandCall& call, std::string_view param) {
  std::shared_ptr<App> app = call.handle ? app_state(*call.handle) : nullptr;
  if (!app) {
    throw Rejection{"state not managed for parameter `" + std::string(param) + "` of command `" +
                    call.name + "`: no state of type App is managed"};
  }
  return app;
}

void ArgReader::reject(std::string_view key, const std::string& reason) const {
  throw Rejection{"invalid args `" + std::string(key) + "` for command `" + call_.name +
                  "`: " + reason};
}

const Json* ArgReader::find(std::string_view key) const {
  if (call_.arguments.raw) reject(key, "the command takes JSON arguments, not a raw body");
  const Json& args = call_.arguments.value;
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const Json* ArgReader::required(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    reject(key, "command " + call_.name + " missing required key " + std::string(key));
  }
  return value;
}

const Json* ArgReader::optional(std::string_view key) const {
  const Json* value = find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

namespace {
template <class T>
T take(const ArgReader& reader, std::string_view key, Result<T> decoded) {
  if (!decoded) reader.reject(key, decoded.error());
  return std::move(*decoded);
}
}  // namespace

std::string ArgReader::text(std::string_view key) const {
  return take(*this, key, as_text(*required(key)));
}

std::optional<std::string> ArgReader::text_or_null(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return take(*this, key, as_text(*v));
}

double ArgReader::number(std::string_view key) const {
  return take(*this, key, as_number(*required(key)));
}

std::optional<double> ArgReader::number_or_null(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return take(*this, key, as_number(*v));
}

int64_t ArgReader::integer(std::string_view key) const {
  return take(*this, key, as_integer(*required(key)));
}

uint16_t ArgReader::port(std::string_view key) const {
  const Json& v = *required(key);
  if (!v.is_number_integer()) reject(key, invalid_type(v, "u16"));
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 65535) reject(key, invalid_value(v, "u16"));
  return static_cast<uint16_t>(v.get<uint64_t>());
}

std::optional<uint64_t> ArgReader::count_or_null(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_integer()) reject(key, invalid_type(*v, "u64"));
  if (!v->is_number_unsigned()) reject(key, invalid_value(*v, "u64"));
  return v->get<uint64_t>();
}

bool ArgReader::boolean(std::string_view key) const {
  const Json& v = *required(key);
  if (!v.is_boolean()) reject(key, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> ArgReader::boolean_or_null(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) reject(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

namespace {
Result<std::vector<std::string>> as_texts(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    Result<std::string> text = as_text(item);
    if (!text) return text.failure();
    out.push_back(std::move(*text));
  }
  return out;
}
}  // namespace

std::vector<std::string> ArgReader::texts(std::string_view key) const {
  return take(*this, key, as_texts(*required(key)));
}

std::optional<std::vector<std::string>> ArgReader::texts_or_null(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return take(*this, key, as_texts(*v));
}

Json ArgReader::any(std::string_view key) const { return *required(key); }

std::vector<std::pair<int64_t, double>> ArgReader::id_last_seen_pairs(std::string_view key) const {
  const Json& v = *required(key);
  if (!v.is_array()) reject(key, invalid_type(v, "a sequence"));
  std::vector<std::pair<int64_t, double>> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_array()) reject(key, invalid_type(item, "a tuple of size 2"));
    if (item.size() != 2) {
      reject(key, "invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2");
    }
    int64_t id = take(*this, key, as_integer(item[0]));
    double last_seen = take(*this, key, as_number(item[1]));
    out.emplace_back(id, last_seen);
  }
  return out;
}

std::vector<store::SyncFrame> ArgReader::sync_frames(std::string_view key) const {
  const Json& v = *required(key);
  if (!v.is_array()) reject(key, invalid_type(v, "a sequence"));
  // Items are objects three levels down: the arguments, the list, the item.
  if (auto duplicate = first_duplicate_key(call_.arguments.text, 3)) {
    reject(key, "duplicate field `" + *duplicate + "`");
  }
  std::vector<store::SyncFrame> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_object()) reject(key, invalid_type(item, "struct SyncFrame"));
    auto field = [&](const char* name) -> const Json& {
      auto it = item.find(name);
      if (it == item.end()) reject(key, std::string("missing field `") + name + "`");
      return *it;
    };
    store::SyncFrame frame;
    frame.key = take(*this, key, as_text(field("key")));
    frame.id = take(*this, key, as_integer(field("id")));
    frame.ts = take(*this, key, as_number(field("ts")));
    frame.last_seen = take(*this, key, as_number(field("lastSeen")));
    frame.app = take(*this, key, as_text(field("app")));
    frame.title = take(*this, key, as_text(field("title")));
    frame.text = take(*this, key, as_text(field("text")));
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace tolvy
