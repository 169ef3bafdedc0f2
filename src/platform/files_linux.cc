#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/text.h"
#include "platform/files.h"
#include "platform/internal/fd.h"

namespace tolvy::platform {
namespace {

constexpr int kNoLink = O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kTempChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempSuffix = 6;

Failure last_error() { return fail(os_error_text(errno)); }

// The folder of `path`, itself no link (the folders above it are followed).
Fd open_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | kNoLink));
}

// The temporary name of a replacing write of `name`: "." + name + "." + six letters or digits.
bool is_temporary_name(std::string_view name) {
  if (name.size() < kTempSuffix + 3 || name[0] != '.') return false;
  std::string_view suffix = name.substr(name.size() - kTempSuffix);
  return name[name.size() - kTempSuffix - 1] == '.' &&
         suffix.find_first_not_of(kTempChars) == std::string_view::npos;
}

// Removes what interrupted replacing writes left in the folder.
void remove_temporaries(int folder) {
  int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name)) (void)::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

Result<bool> write_new_file(const std::filesystem::path& path, std::string_view data) {
  Fd folder = open_folder(path);
  if (!folder.ok()) return last_error();
  const std::string name = path.filename().string();
  // O_EXCL never opens an existing name, a link included.
  Fd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoLink, 0666));
  if (!fd.ok()) {
    if (errno == EEXIST) return false;
    return last_error();
  }
  Result<void> written = write_all(fd.get(), data);
  if (written) written = fd.close();
  if (!written) {
    (void)::unlinkat(folder.get(), name.c_str(), 0);
    return written.failure();
  }
  return true;
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  Fd folder = open_folder(path);
  if (!folder.ok()) return last_error();
  remove_temporaries(folder.get());
  const std::string name = path.filename().string();
  std::random_device random;
  std::string temp;
  int opened = -1;
  for (int attempt = 0; attempt < 100 && opened < 0; ++attempt) {
    temp = "." + name + ".";
    for (size_t i = 0; i < kTempSuffix; ++i) temp += kTempChars[random() % kTempChars.size()];
    opened = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoLink, 0600);
    if (opened < 0 && errno != EEXIST) return last_error();
  }
  Fd fd(opened);
  if (!fd.ok()) return last_error();
  Result<void> written = write_all(fd.get(), bytes);
  // Durable before the rename, so a crash leaves the old file or the new one whole.
  if (written && ::fsync(fd.get()) != 0) written = last_error();
  if (written) written = fd.close();
  // A link of that name is replaced itself; its target is never written.
  if (written && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    written = last_error();
  }
  if (!written) ::unlinkat(folder.get(), temp.c_str(), 0);
  return written;
}

namespace {

Result<std::optional<std::string>> read_all(const Fd& fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::optional<std::string>();
  return read_all(fd);
}

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path) {
  Fd folder = open_folder(path);
  if (!folder.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return last_error();
  }
  Fd fd(::openat(folder.get(), path.filename().c_str(), O_RDONLY | kNoLink));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return last_error();
  }
  return read_all(fd);
}

Result<void> append_file(const std::filesystem::path& path, std::string_view data) {
  Fd folder = open_folder(path);
  if (!folder.ok()) return last_error();
  Fd fd(::openat(folder.get(), path.filename().c_str(), O_WRONLY | O_CREAT | O_APPEND | kNoLink,
                 0666));
  if (!fd.ok()) return last_error();
  return write_all(fd.get(), data);
}

}  // namespace tolvy::platform
