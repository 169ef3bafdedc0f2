// The server's own files: its data folder and the files in it. A folder the server makes is
// owner-only; one that exists already is used as it stands and never changed, and refused when
// another user owns it or may write in it (they could swap the database or the key).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tolvy::server {

// Makes `folder` owner-only when it is missing (its missing parents as the system makes them),
// else checks it as above.
Result<void> own_folder(const std::filesystem::path& folder);

// Makes `file` owner-only (0600): created empty when missing, so that what is made beside it in
// its image (SQLite's journal and WAL files) is owner-only too.
Result<void> own_file(const std::filesystem::path& file);

}  // namespace tolvy::server
