// Whole-file operations with the system's error texts, "{message} (os error {code})".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

// Creates or truncates the file and writes `data`; `durable` also flushes it to the disk.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, bool durable);

// Writes `bytes` to `path` whole or not at all: a new file in the same folder, flushed to the
// disk and then renamed onto `path`; a failure leaves no temporary file behind.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` onto `to` in one rename that replaces an existing `to`.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's bytes; none when it cannot be opened. Fails when reading fails.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Appends `data` to the file (created when missing) in one write, so a line lands whole and
// other writers' lines never cut into it. Files are shared: others may read while we append.
Result<void> append_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tolvy::platform
