// Running one command on a remote host through the system's OpenSSH client, without any
// interaction: keys, the agent and the client's own configuration authenticate, and a prompt
// for a password fails instead of waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tolvy::ssh {

struct Target {
  std::string host;
  std::string user;
  std::optional<uint16_t> port;         // none: 22
  std::optional<std::string> identity;  // a private-key file; none, empty or blank: none named
};

struct SshResult {
  std::optional<int32_t> code;  // none only when the status could not be read after a timeout
  std::string out;              // standard output, at most 200,000 bytes and a cut marker
  std::string err;              // standard error, the same
  bool timed_out = false;
};

// {"code", "stdout", "stderr", "timed_out"}, in that order.
Json ssh_result_json(const SshResult& result);

// The blocking job: checks the target, runs the client and answers its exit code and output.
// Errors: "Invalid host or user.", a command or key path holding a NUL character, "Couldn't
// start ssh ({}). Is the OpenSSH client installed?", and the system's message when the client
// cannot be watched.
Result<SshResult> run_ssh_task(const Target& target, const std::string& command,
                               std::optional<uint64_t> timeout);

}  // namespace tolvy::ssh
