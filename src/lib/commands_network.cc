// The sign-in loopback receiver and the SSH runner, as commands.
#include "lib/command_task.h"
#include "lib/commands.h"
#include "oauth/oauth.h"
#include "ssh/ssh.h"

namespace tolvy {
namespace {

std::string read_text(const ArgReader& args, std::string_view key, const Json& value) {
  if (!value.is_string()) args.reject(key, invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::optional<uint16_t> read_port(const ArgReader& args, std::string_view key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) args.reject(key, invalid_type(value, "u16"));
  if (!value.is_number_unsigned() || value.get<uint64_t>() > 65535) {
    args.reject(key, "invalid value: " + describe_json(value) + ", expected u16");
  }
  return static_cast<uint16_t>(value.get<uint64_t>());
}

std::optional<std::string> read_optional_text(const ArgReader& args, std::string_view key,
                                              const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_text(args, key, value);
}

// `target` of ssh_run: an object {host, user, port, identity} (port and identity may be absent
// or null), or the four values as an array in that order.
ssh::Target read_target(const CommandCall& call, const ArgReader& args, std::string_view key) {
  const Json* value = args.find(key);
  if (value == nullptr) {
    args.reject(key, "command " + call.name + " missing required key " + std::string(key));
  }
  ssh::Target target;
  if (value->is_array()) {
    if (value->size() != 4) {
      args.reject(key, "invalid length " + std::to_string(value->size()) +
                           ", expected struct Target with 4 elements");
    }
    target.host = read_text(args, key, (*value)[0]);
    target.user = read_text(args, key, (*value)[1]);
    target.port = read_port(args, key, (*value)[2]);
    target.identity = read_optional_text(args, key, (*value)[3]);
    return target;
  }
  if (!value->is_object()) args.reject(key, invalid_type(*value, "struct Target"));
  if (auto duplicate = first_duplicate_key(call.arguments.text, 2)) {
    args.reject(key, "duplicate field `" + *duplicate + "`");
  }
  auto field = [&](const char* name, bool required) -> const Json* {
    auto it = value->find(name);
    if (it != value->end()) return &*it;
    if (required) args.reject(key, std::string("missing field `") + name + "`");
    return nullptr;
  };
  target.host = read_text(args, key, *field("host", true));
  target.user = read_text(args, key, *field("user", true));
  if (const Json* port = field("port", false)) target.port = read_port(args, key, *port);
  if (const Json* identity = field("identity", false)) {
    target.identity = read_optional_text(args, key, *identity);
  }
  return target;
}

}  // namespace

Result<Json> oauth_listen(CommandContext&) {
  Result<uint16_t> port = oauth::oauth_listen();
  if (!port) return port.failure();
  return Json(*port);
}

void oauth_wait(CommandTask& task) {
  uint16_t port = task.args.port("port");
  std::optional<std::string> state = task.args.text_or_null("state");
  task.run_blocking([port, state]() -> Result<Json> {
    Result<oauth::CallbackQuery> query = oauth::oauth_wait_task(port, state);
    if (!query) return query.failure();
    Json answer = Json::object();
    for (const auto& [key, value] : *query) answer[key] = value;
    return answer;
  });
}

void ssh_run(CommandTask& task) {
  ssh::Target target = read_target(task.call(), task.args, "target");
  std::string command = task.args.text("command");
  std::optional<uint64_t> timeout = task.args.count_or_null("timeout");
  task.run_blocking(
      [target = std::move(target), command = std::move(command), timeout]() -> Result<Json> {
        Result<ssh::SshResult> result = ssh::run_ssh_task(target, command, timeout);
        if (!result) return result.failure();
        return ssh::ssh_result_json(*result);
      });
}

}  // namespace tolvy
