// The pieces of the SSH job, for the job and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/ssh.h"

namespace tolvy::ssh {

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

}  // namespace tolvy::ssh
