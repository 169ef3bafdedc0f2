#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/text.h"
#include "platform/internal/fd.h"
#include "platform/program_files.h"

extern char** environ;

namespace tolvy::platform {
namespace fs = std::filesystem;
namespace {

Result<void> os_failure(int code = errno) { return fail(os_error_text(code)); }

// Copies the rest of `in` to `out`.
Result<void> copy_all(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) return {};
    if (auto written = write_all(out, std::string_view(buffer, static_cast<size_t>(n))); !written) {
      return written;
    }
  }
}

}  // namespace

Result<void> delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_failure();
  return {};
}

Result<void> copy_program_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return os_failure();
  // A copied file does not keep the executable bit by itself; the new program must be startable.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!out.ok()) return os_failure();
  Result<void> copied = copy_all(in.get(), out.get());
  if (copied && ::fsync(out.get()) != 0) copied = os_failure();
  if (copied) copied = out.close();
  if (!copied) ::unlink(to.c_str());
  return copied;
}

Result<void> start_program(const fs::path& program) {
  std::string argv0 = program.string();
  char* argv[] = {argv0.data(), nullptr};
  // The child starts with the default signal mask and dispositions, not this process's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Nor does it inherit this process's files, sockets or locks: only the standard streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv0.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return os_failure(error);
  return {};
}

bool can_replace_program(const fs::path& program) {
  if (program.empty() || ::access(program.c_str(), F_OK) != 0) return false;
  fs::path folder = program.parent_path().empty() ? fs::path(".") : program.parent_path();
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::optional<uint64_t> file_write_time(const fs::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  constexpr int64_t kUnixEpochIn1601Seconds = 11644473600;
  int64_t seconds = static_cast<int64_t>(info.st_mtim.tv_sec) + kUnixEpochIn1601Seconds;
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds) * 10000000u +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100u;
}

}  // namespace tolvy::platform
