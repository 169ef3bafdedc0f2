#include "server/storage/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvy::server {

Result<void> own_folder(const std::filesystem::path& folder) {
  std::string name = folder.string();
  if (::mkdir(name.c_str(), 0700) != 0) {
    if (errno == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
      std::error_code error;
      std::filesystem::create_directories(folder.parent_path(), error);
      if (error) return fail(folder.parent_path().string() + ": " + error.message());
      if (::mkdir(name.c_str(), 0700) == 0) return {};
    }
    if (errno != EEXIST) return fail(name + ": " + std::strerror(errno));
  } else {
    return {};  // made owner-only, whatever the umask: mkdir only takes bits away
  }
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return fail(name + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return fail(name + ": not a folder");
  if (info.st_uid != ::geteuid()) {
    return fail(name +
                ": the data folder belongs to another user; give the server a folder of "
                "its own (data_folder, sqlite_path)");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(name +
                ": other users can write in the data folder; give the server a folder of "
                "its own (data_folder, sqlite_path) or take their write access away");
  }
  return {};
}

Result<void> own_file(const std::filesystem::path& file) {
  std::string name = file.string();
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(name + ": " + std::strerror(errno));
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ((info.st_mode & 0777) == 0600 || ::fchmod(fd, 0600) == 0);
  int error = errno;
  ::close(fd);
  if (!ok)
    return fail(name + ": not a file of this user's that can be made owner-only (" +
                std::strerror(error) + ")");
  return {};
}

}  // namespace tolvy::server
