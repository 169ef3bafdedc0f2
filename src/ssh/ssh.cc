#include "ssh/ssh.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "ssh/internal/job.h"

namespace tolvy::ssh {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kKilledCode = 1;
// A little more than the cut needs, so a cut text is known to be cut and its last character can
// be found.
constexpr size_t kKeptBytes = kMaxOutput + 8;

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(".-_:[]").find(c) != std::string_view::npos;
}

std::string output_text(const std::string& kept) { return cap_output(decode_utf8_lossy(kept)); }

}  // namespace

Json ssh_result_json(const SshResult& result) {
  Json out = Json::object();
  out["code"] = result.code ? Json(*result.code) : Json(nullptr);
  out["stdout"] = result.out;
  out["stderr"] = result.err;
  out["timed_out"] = result.timed_out;
  return out;
}

bool valid_host_or_user(std::string_view text) {
  if (text.empty() || text[0] == '-') return false;
  return std::all_of(text.begin(), text.end(), allowed);
}

std::vector<std::string> ssh_arguments(const Target& target, const std::string& command,
                                       const std::optional<std::filesystem::path>& profile) {
  std::vector<std::string> args = {"-o", "BatchMode=yes",
                                   "-o", "ConnectTimeout=10",
                                   "-o", "StrictHostKeyChecking=accept-new",
                                   "-o", "ServerAliveInterval=15",
                                   "-p", std::to_string(target.port.value_or(22))};
  if (target.identity && !trim_white_space(*target.identity).empty()) {
    std::string key = *target.identity;
    if (key.starts_with("~/") && profile) key = (*profile / key.substr(2)).string();
    args.insert(args.end(), {"-i", key, "-o", "IdentitiesOnly=yes"});
  }
  // "--" ends the options: nothing after it is read as one, whatever the host or command.
  args.insert(args.end(), {target.user + "@" + target.host, "--", command});
  return args;
}

std::chrono::seconds ssh_time_limit(std::optional<uint64_t> timeout) {
  if (!timeout) return 120s;
  return std::chrono::seconds(std::clamp<uint64_t>(*timeout, 5, 900));
}

std::string cap_output(std::string text) {
  if (text.size() <= kMaxOutput) return text;
  text.resize(floor_char_boundary(text, kMaxOutput));
  text += kCutMarker;
  return text;
}

Result<SshResult> run_ssh_task(const Target& target, const std::string& command,
                               std::optional<uint64_t> timeout) {
  if (!valid_host_or_user(target.host) || !valid_host_or_user(target.user)) {
    return fail("Invalid host or user.");
  }
  // The client takes its arguments as C strings: a NUL would cut the command short and run
  // only its first part.
  if (command.find('\0') != std::string::npos) {
    return fail("The command holds a NUL character; nothing was run.");
  }
  if (target.identity && target.identity->find('\0') != std::string::npos) {
    return fail("The key file's path holds a NUL character; nothing was run.");
  }
  auto started = [&]() -> Result<std::unique_ptr<platform::ChildProcess>> {
    std::optional<std::filesystem::path> program = platform::find_program("ssh");
    if (!program) return fail("program not found");
    Result<std::filesystem::path> home = platform::known_folder(platform::KnownFolder::kProfile);
    std::optional<std::filesystem::path> profile;
    if (home) profile = *home;
    return platform::ChildProcess::start(*program, ssh_arguments(target, command, profile));
  }();
  if (!started) {
    return fail("Couldn't start ssh (" + started.error() + "). Is the OpenSSH client installed?");
  }
  Result<platform::ChildRun> run =
      platform::run_to_end(**started, ssh_time_limit(timeout), kKeptBytes);
  if (!run) return run.failure();
  SshResult result;
  if (run->code) result.code = run->killed ? kKilledCode : static_cast<int32_t>(*run->code);
  result.timed_out = run->timed_out;
  result.out = output_text(run->out);
  result.err = output_text(run->err);
  return result;
}

}  // namespace tolvy::ssh
