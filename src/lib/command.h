// One call of a command from the page, and the decoding of its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/component.h"

namespace tolvy {

struct App;
namespace store {
struct SyncFrame;
}

// The arguments of a call: a JSON object of named arguments, or a raw byte body that no command
// accepts.
struct CommandArgs {
  Json value = Json::object();
  std::string text;  // the JSON text as the page sent it, where the shell has it
  bool raw = false;  // a raw byte body in place of JSON

  // Parses the page's JSON text, keeping the text for the checks that need it.
  static Result<CommandArgs> parse(std::string text);
};

struct CommandCall {
  std::string name;
  CommandArgs arguments;
  std::shared_ptr<shell::AppHandle> handle;  // the application handle, through the caller
  std::string window;                        // the label of the calling window
  shell::PageReply reply;  // the shell's, so one rule holds for every answer to a page
};

// A call rejected before its body runs: an argument that cannot be decoded, or a missing `App`.
struct Rejection {
  std::string text;
};

// `App` among the shell's managed values, or null.
std::shared_ptr<App> app_state(shell::AppHandle& handle);

// `App` for the command's parameter `param`; throws a Rejection naming both when it is missing.
std::shared_ptr<App> app_state_arg(const CommandCall& call, std::string_view param);

// Decodes a call's arguments key by key; each method throws a Rejection with the text
// "invalid args `{key}` for command `{command}`: {reason}".
class ArgReader {
 public:
  explicit ArgReader(const CommandCall& call) : call_(call) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> text_or_null(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> number_or_null(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  uint16_t port(std::string_view key) const;
  std::optional<uint64_t> count_or_null(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> boolean_or_null(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> texts_or_null(std::string_view key) const;
  Json any(std::string_view key) const;

  // `items` of memory_mark_synced: [id, lastSeen] pairs.
  std::vector<std::pair<int64_t, double>> id_last_seen_pairs(std::string_view key) const;
  // `items` of memory_import.
  std::vector<store::SyncFrame> sync_frames(std::string_view key) const;

  // The value of a present key, or null when it is absent (for composite arguments).
  const Json* find(std::string_view key) const;
  [[noreturn]] void reject(std::string_view key, const std::string& reason) const;

 private:
  const Json* required(std::string_view key) const;
  const Json* optional(std::string_view key) const;

  const CommandCall& call_;
};

// What a command body sees of its call: the synchronous bodies get one, and a command task is
// one.
class CommandContext {
 public:
  explicit CommandContext(const CommandCall& call) : call_(call), args(call) {}

  const CommandCall& call() const { return call_; }
  // `App` for the body's parameter of that name ("app", or "state" for the audio commands).
  std::shared_ptr<App> app(std::string_view param = "app") const {
    return app_state_arg(call_, param);
  }
  shell::AppHandle& handle() const { return *call_.handle; }

 private:
  const CommandCall& call_;

 public:
  const ArgReader args;
};

// How serde-style readers describe a JSON value in a type error: "string \"x\"", "integer `3`".
std::string describe_json(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// The first key given twice in an object `depth` levels down in the JSON text (1: the arguments
// object itself); nlohmann keeps the last of two equal keys without a word.
std::optional<std::string> first_duplicate_key(const std::string& text, size_t depth);

}  // namespace tolvy
