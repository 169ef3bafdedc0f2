#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/internal/desktop_entries.h"

namespace tolvy::platform {
namespace fs = std::filesystem;
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The first word of an Exec line, with quoting undone and an `env VAR=value` prefix skipped.
std::string exec_program(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (size_t i = 0; i < exec.size() && words.size() < 16; ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  size_t at = 0;
  if (at < words.size() && fs::path(words[at]).filename() == "env") {
    ++at;
    while (at < words.size() && (words[at].find('=') != std::string::npos || words[at][0] == '-')) {
      ++at;
    }
  }
  return at < words.size() ? words[at] : std::string();
}

// Programs that run other programs: their name says nothing about which application a window is.
bool is_launcher(std::string_view program) {
  static const std::set<std::string, std::less<>> kLaunchers = {
      "env",  "sh",     "bash",     "dash",     "python",     "python3",    "perl",     "ruby",
      "node", "java",   "flatpak",  "snap",     "wine",       "mono",       "gjs",      "electron",
      "sudo", "pkexec", "xdg-open", "exo-open", "gtk-launch", "kioclient5", "kioclient"};
  return kLaunchers.count(program) > 0 || program.rfind("python3.", 0) == 0;
}

struct Stamp {
  std::vector<std::pair<std::string, int64_t>> folders;  // every searched folder and its mtime
  bool operator==(const Stamp&) const = default;
};

void stamp_folders(const fs::path& folder, Stamp& stamp, int depth) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  stamp.folders.emplace_back(
      folder.string(),
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
  if (depth >= 3) return;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) stamp_folders(it->path(), stamp, depth + 1);
  }
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::string id) {
  DesktopEntry entry;
  entry.id = ascii_lower(id);
  bool in_group = false, application = false, hidden = false;
  std::string exec;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!is_valid_utf8(value)) continue;
    if (key == "Type") {
      application = value == "Application";
    } else if (key == "Name") {
      entry.name = std::string(trim_white_space(value));
    } else if (key == "StartupWMClass") {
      entry.startup_wm_class = std::string(trim_white_space(value));
    } else if (key == "Exec") {
      exec = std::string(value);
    } else if (key == "Hidden") {
      hidden = value == "true";
    }
  }
  if (!application || hidden || entry.name.empty()) return std::nullopt;
  std::string program = exec_program(exec);
  if (!program.empty()) {
    fs::path path(program);
    entry.program = path.filename().string();
    if (path.is_absolute()) entry.program_path = program;
  }
  return entry;
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<fs::path>& folders) {
  std::vector<DesktopEntry> entries;
  std::set<std::string> seen;
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      if (it.depth() > 3) it.disable_recursion_pending();
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      // The id of a file in a sub-folder joins the folders with "-".
      std::string id = fs::relative(path, folder, error).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seen.insert(ascii_lower(id)).second) continue;
      std::ifstream file(path, std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      if (auto entry = parse_desktop_entry(text.str(), id)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::optional<std::string> desktop_name_for(const std::vector<DesktopEntry>& entries,
                                            std::string_view wm_class, std::string_view wm_instance,
                                            const fs::path& exe) {
  auto matches_class = [&](std::string_view value) {
    return !value.empty() &&
           ((!wm_class.empty() && equal_ignoring_ascii_case(value, wm_class)) ||
            (!wm_instance.empty() && equal_ignoring_ascii_case(value, wm_instance)));
  };
  for (const DesktopEntry& entry : entries) {
    if (matches_class(entry.startup_wm_class)) return entry.name;
  }
  for (const DesktopEntry& entry : entries) {
    // "org.gnome.Nautilus.desktop" for the class "org.gnome.Nautilus", "firefox-esr" for itself.
    if (matches_class(entry.id)) return entry.name;
  }
  std::string exe_name = exe.filename().string();
  if (exe_name.empty() || is_launcher(exe_name)) return std::nullopt;
  for (const DesktopEntry& entry : entries) {
    if (!entry.program_path.empty() ? entry.program_path == exe.string()
                                    : entry.program == exe_name) {
      return entry.name;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> desktop_entry_folders() {
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    folders.push_back(fs::path(data_home) / "applications");
  } else if (home != nullptr && home[0] == '/') {
    folders.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs =
      data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') folders.push_back(fs::path(dir) / "applications");
  }
  return folders;
}

std::shared_ptr<const std::vector<DesktopEntry>> current_desktop_entries() {
  // Several windows ask per capture: the folders are looked at again at most every few seconds.
  static std::mutex mutex;
  static std::shared_ptr<const std::vector<DesktopEntry>> entries;
  static Stamp stamp;
  static std::chrono::steady_clock::time_point checked;
  std::lock_guard lock(mutex);
  auto now = std::chrono::steady_clock::now();
  if (entries && now - checked < std::chrono::seconds(5)) return entries;
  checked = now;
  std::vector<fs::path> folders = desktop_entry_folders();
  Stamp fresh;
  for (const fs::path& folder : folders) stamp_folders(folder, fresh, 0);
  if (!entries || !(fresh == stamp)) {
    entries = std::make_shared<const std::vector<DesktopEntry>>(read_desktop_entries(folders));
    stamp = std::move(fresh);
  }
  return entries;
}

}  // namespace tolvy::platform
