// Running one command on a remote host through the system's OpenSSH client, without any
// interaction: keys, the agent and the client's own configuration authenticate, and a prompt
// for a password fails instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string out;              // standard output, cut by cap_output
  std::string err;              // standard error, cut by cap_output
  bool timed_out = false;
};

// {"code", "stdout", "stderr", "timed_out"}, in that order.
Json ssh_result_json(const SshResult& result);

inline constexpr size_t kMaxOutput = 200000;
inline constexpr std::string_view kCutMarker = "\n\xE2\x80\xA6 (output cut)";

// Not empty, not starting with "-", and only ASCII letters, digits and ".-_:[]".
bool valid_host_or_user(std::string_view text);

// The client's arguments after the program, ending "--", "user@host", the command. `profile`
// is the folder a leading "~/" of the identity stands for.
std::vector<std::string> ssh_arguments(const Target& target, const std::string& command,
                                       const std::optional<std::filesystem::path>& profile);

// The time limit: 120 seconds without a timeout, else the timeout within 5 to 900 seconds.
std::chrono::seconds ssh_time_limit(std::optional<uint64_t> timeout);

// At most 200,000 bytes, cut back to a character boundary, then the marker.
std::string cap_output(std::string text);

// The blocking job: checks the target, runs the client and answers its exit code and output.
// Errors: "Invalid host or user.", "Couldn't start ssh ({}). Is the OpenSSH client installed?",
// and the system's message when the client cannot be watched.
Result<SshResult> run_ssh_task(const Target& target, const std::string& command,
                               std::optional<uint64_t> timeout);

}  // namespace tolvy::ssh
