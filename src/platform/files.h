// Whole-file operations with the system's error texts, "{message} (os error {code})".
//
// The program's own files (chats, the interface log, notes, the staged update) are reached
// without following a symbolic link, neither at the file's name nor at the folder that holds it:
// whoever planted the link would choose what is written or read. A link there fails the call
// with the system's message for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

// Creates the file with `data` when no file or link of that name exists: false when one does.
// A failed write leaves nothing of the new file.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view data);

// Writes `bytes` to `path` whole or not at all: a new file in the same folder, flushed to the
// disk and then renamed onto `path`; a failure leaves no temporary file behind, and the ones an
// interrupted write left in the folder (of any name) are removed first. One writer a folder at
// a time.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` onto `to` in one rename that replaces an existing `to`.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's bytes; none when it cannot be opened. Fails when reading fails. Links are followed.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The same for one of the program's own files: none when there is no such file; a link is not
// followed, and fails like any other file that cannot be opened.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path);

// Appends `data` to the file (created when missing) in one write, so a line lands whole and
// other writers' lines never cut into it. Files are shared: others may read while we append.
Result<void> append_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tolvy::platform
