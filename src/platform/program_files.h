// The file and process operations that replace the running program with a new one.
//
// Thread: any. Each call is one system operation or a short sequence of them; none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

// Removes the file. Errors are the system's text.
Result<void> delete_file(const std::filesystem::path& path);

// Copies the program file `from` to the new file `to` (which must not exist) so that it can be
// started; a failed copy leaves no file at `to`. Errors are the system's text.
Result<void> copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Starts the program without arguments, with this process's environment and working folder, and
// does not wait for it. Errors are the system's text.
Result<void> start_program(const std::filesystem::path& program);

// Whether this user can replace the program file: it exists and its folder takes new files. A
// program installed for all users by the system's package manager cannot be.
bool can_replace_program(const std::filesystem::path& program);

// The file's last-write time in 100-nanosecond units since 1601-01-01 UTC (the Windows file-time
// form); none when its metadata cannot be read.
std::optional<uint64_t> file_write_time(const std::filesystem::path& path);

}  // namespace tolvy::platform
