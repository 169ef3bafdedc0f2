#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/folders.h"

namespace tolvy::platform {
namespace fs = std::filesystem;
namespace {

// An environment variable holding an absolute path, as the XDG rules require.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home() {
  if (auto path = absolute_env("HOME")) return *path;
  return fail("the home folder is unknown: HOME is not set");
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs, read as xdg-user-dir reads it:
// XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path.
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return std::nullopt;
}

fs::path exe_path;

}  // namespace

Result<fs::path> known_folder(KnownFolder folder) {
  Result<fs::path> profile = home();
  switch (folder) {
    case KnownFolder::kRoamingAppData:
      if (auto path = absolute_env("XDG_DATA_HOME")) return *path;
      if (!profile) return profile;
      return *profile / ".local" / "share";
    case KnownFolder::kLocalAppData:
      if (auto path = absolute_env("XDG_CACHE_HOME")) return *path;
      if (!profile) return profile;
      return *profile / ".cache";
    case KnownFolder::kDocuments:
      if (!profile) return profile;
      return documents_from_user_dirs(*profile).value_or(*profile / "Documents");
    case KnownFolder::kProfile:
      return profile;
  }
  return fail("unknown folder");
}

// Accepts `folder` only as a folder of this user, made owner-only; the refusal says what to do.
Result<fs::path> private_folder_of_user(const fs::path& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return fail(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
    return fail(folder.string() +
                " belongs to another user or is not a folder: remove it, or set XDG_RUNTIME_DIR "
                "to a folder of your own that only you can open");
  }
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return fail(folder.string() + ": " + os_error_text(errno));
  }
  return folder;
}

Result<fs::path> temp_folder() {
  // Under the user's own cache folder, where no other user can make the name first.
  if (Result<fs::path> cache = known_folder(KnownFolder::kLocalAppData)) {
    fs::path folder = *cache / "Tolvy" / "tmp";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(folder.string() + ": " + os_error_text(error.value()));
    return private_folder_of_user(folder);
  }
  // Without a home folder, a folder of an unguessable name, the same for the whole run unless
  // the temporary folder changes or a clean-up removes it.
  static std::mutex lock;
  static fs::path base, fresh;
  std::lock_guard hold(lock);
  fs::path wanted = absolute_env("TMPDIR").value_or("/tmp");
  if (wanted != base || fresh.empty() || (mkdir(fresh.c_str(), 0700) != 0 && errno != EEXIST)) {
    std::string pattern = (wanted / "tolvy-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return fail(pattern + ": " + os_error_text(errno));
    base = wanted;
    fresh = pattern;
  }
  return private_folder_of_user(fresh);
}

Result<void> create_private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(os_error_text(error.value()));
  // Through the folder itself: a link in its place is refused, never followed to a target that
  // would be made private (or that someone else chose).
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int changed = ::fchmod(fd, 0700);
  int change_error = errno;
  ::close(fd);
  if (changed != 0) return fail(os_error_text(change_error));
  return {};
}

void capture_own_path() {
  std::error_code error;
  exe_path = fs::read_symlink("/proc/self/exe", error);
}

const fs::path& own_path() { return exe_path; }

fs::path recognition_data_folder() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && prefix[0] != '\0') return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";  // Debian's package of the engine's data
}

}  // namespace tolvy::platform
