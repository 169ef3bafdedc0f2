// Start at login on a Linux desktop: an XDG autostart entry "{identifier}.desktop" in the user's
// autostart folder that starts the program's own path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::shell::gtk {

// The Exec value that runs `argv` as it stands: each argument quoted where the desktop-entry
// rules need it, and the whole escaped as a desktop-entry string. Fails for an argument with a
// line break or another control character, which the format cannot carry.
Result<std::string> desktop_exec(const std::vector<std::string>& argv);

// The whole entry.
Result<std::string> autostart_entry(std::string_view name, std::string_view comment,
                                    const std::vector<std::string>& argv);

// Whether an entry's text starts the program: not hidden and not switched off.
bool autostart_entry_enabled(std::string_view text);

// "{config home}/autostart/{identifier}.desktop".
Result<std::filesystem::path> autostart_path(std::string_view identifier);

}  // namespace tolvy::shell::gtk
