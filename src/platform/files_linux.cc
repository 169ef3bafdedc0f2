#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/files.h"
#include "platform/internal/fd.h"

namespace tolvy::platform {
namespace {

Failure last_error() { return fail(os_error_text(errno)); }

}  // namespace

Result<void> write_file(const std::filesystem::path& path, std::string_view data, bool durable) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return last_error();
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (durable && ::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) return last_error();
  Result<void> written = write_all(fd.get(), bytes);
  // Durable before the rename, so a crash leaves the old file or the new one whole.
  if (written && ::fsync(fd.get()) != 0) written = last_error();
  if (written) written = fd.close();
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = last_error();
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::optional<std::string>();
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

Result<void> append_file(const std::filesystem::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.ok()) return last_error();
  return write_all(fd.get(), data);
}

}  // namespace tolvy::platform
