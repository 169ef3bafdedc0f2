#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/folders.h"

extern char** environ;

namespace tolvy::platform {
namespace {

Failure last_error() { return fail(os_error_text(errno)); }

int64_t exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Spawn attributes and file actions, released however start() leaves.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

OutputPipe::~OutputPipe() { ::close(static_cast<int>(handle_)); }

Result<std::optional<size_t>> OutputPipe::read(char* buffer, size_t size,
                                               std::chrono::milliseconds timeout) {
  pollfd fd{static_cast<int>(handle_), POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) return last_error();
  if (ready <= 0) return std::optional<size_t>();
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<size_t>();
    return last_error();
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  // The system takes C strings: a NUL would cut an argument short.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return last_error();
  auto output = std::make_unique<OutputPipe>(out[0]);
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[1]);
    return last_error();
  }
  auto errors = std::make_unique<OutputPipe>(err[0]);

  SpawnSetup setup;
  // A group of its own; default signal handling even where this process ignores SIGPIPE.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  // No other descriptor of ours (listeners, the display connection) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) return fail(os_error_text(error));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->output_ = std::move(output);
  child->errors_ = std::move(errors);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) (void)kill_and_wait();
}

std::unique_ptr<OutputPipe> ChildProcess::take_output() { return std::move(output_); }
std::unique_ptr<OutputPipe> ChildProcess::take_errors() { return std::move(errors_); }

Result<std::optional<int64_t>> ChildProcess::try_wait() {
  if (reaped_) return fail("the child has already been waited for");
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return last_error();
  if (done == 0) return std::optional<int64_t>();
  reaped_ = true;
  return std::optional<int64_t>(exit_code(status));
}

ChildProcess::Ended ChildProcess::kill_and_wait() {
  Ended ended;
  if (reaped_) return ended;
  ended.killed = ::kill(-static_cast<pid_t>(pid_), SIGKILL) == 0;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  if (done < 0) return ended;
  ended.killed = ended.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  ended.code = exit_code(status);
  return ended;
}

void ChildProcess::kill_group() {
  // The group keeps the child's number while any member lives, so no stranger has it.
  if (pid_ > 0) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path& own = own_path();
  if (!own.empty()) {
    std::filesystem::path candidate = own.parent_path() / name;
    if (executable_file(candidate)) return candidate;
  }
  return find_on_path(name);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    if (folder.empty() || folder[0] != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tolvy::platform
