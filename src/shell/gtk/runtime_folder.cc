#include "shell/gtk/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/folders.h"

namespace tolvy::shell::gtk {

Result<std::filesystem::path> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0) {
    return std::filesystem::path(runtime);
  }
  return platform::temp_folder();
}

}  // namespace tolvy::shell::gtk
