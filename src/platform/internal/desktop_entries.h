// Application names from the desktop entries ("*.desktop" files) that installed programs carry:
// the name a program shows in the menus is the name users know it by.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvy::platform {

struct DesktopEntry {
  std::string id;                // the file name without ".desktop", lower case
  std::string name;              // the entry's Name, untranslated, trimmed
  std::string startup_wm_class;  // StartupWMClass, when given
  std::string program;           // the file name of the program that Exec starts
  std::string program_path;      // the same when Exec names it by a full path
};

// Reads one entry; none unless it is an application entry with a name that is not hidden.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::string id);

// The entries of the given folders (searched with their sub-folders); an id seen in an earlier
// folder hides the same id in later ones.
std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& folders);

// The name of the program behind a window: the entry that declares the window's class, else the
// entry named like the class, else the entry that starts the window's executable. Empty `wm_*`
// or `exe` values are not matched.
std::optional<std::string> desktop_name_for(const std::vector<DesktopEntry>& entries,
                                            std::string_view wm_class, std::string_view wm_instance,
                                            const std::filesystem::path& exe);

// The application folders of the user and the system, as the XDG data folders give them.
std::vector<std::filesystem::path> desktop_entry_folders();

// The entries of desktop_entry_folders(), read again when one of those folders changed.
// Thread: any.
std::shared_ptr<const std::vector<DesktopEntry>> current_desktop_entries();

}  // namespace tolvy::platform
