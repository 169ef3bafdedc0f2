// The user's runtime folder: $XDG_RUNTIME_DIR when it is a private folder of this user, else the
// user's private temporary folder. Never a folder that other users can write to.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tolvy::shell::gtk {

Result<std::filesystem::path> runtime_folder();

}  // namespace tolvy::shell::gtk
