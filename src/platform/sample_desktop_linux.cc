#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/testing/wait.h"
#include "base/text.h"
#include "platform/sample_desktop.h"

extern char** environ;

namespace tolvy::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SpawnOptions {
  int stdout_fd = -1;      // -1: /dev/null
  bool own_group = false;  // in a process group of its own, led by the program
};

Result<int> spawn(const std::vector<std::string>& argv, SpawnOptions options = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(argv[0] + ": " + os_error_text(error));
  return static_cast<int>(pid);
}

int run_quietly(const std::vector<std::string>& argv) {
  Result<int> pid = spawn(argv);
  if (!pid) return -1;
  int status = 0;
  waitpid(*pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A polite signal, then a hard one; `target` may be a process group (negative).
void stop(int target, int pid) {
  if (pid <= 0) return;
  kill(target, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(target, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Result<Bounds> parse_bounds(const std::string& text) {
  std::istringstream in(text);
  Bounds bounds;
  if (!(in >> bounds.x >> bounds.y >> bounds.w >> bounds.h)) {
    return fail("unreadable bounds: " + text);
  }
  return bounds;
}

}  // namespace

Result<std::unique_ptr<SampleDesktop>> SampleDesktop::start(Options options) {
  std::unique_ptr<SampleDesktop> sample(new SampleDesktop());
  Result<std::unique_ptr<VirtualDesktop>> desktop = VirtualDesktop::start({.window_manager = true});
  if (!desktop) return desktop.failure();
  sample->desktop_ = std::move(*desktop);
  sample->folder_ = std::make_unique<testing::TempFolder>("sample-desktop");
  const fs::path& folder = sample->folder_->path();

  if (options.accessibility) {
    fs::path run = folder / "run";
    fs::create_directories(run);
    chmod(run.c_str(), 0700);
    // The accessibility bus puts its socket under the runtime folder: a private one.
    sample->env_.set("XDG_RUNTIME_DIR", run.string());
    Result<std::unique_ptr<testing::PrivateBus>> bus = testing::PrivateBus::start(folder / "bus");
    if (!bus) return bus.failure();
    sample->bus_ = std::move(*bus);
    sample->env_.set("DBUS_SESSION_BUS_ADDRESS", sample->bus_->address());
    // The launcher starts the accessibility bus, which starts the registry; all of them are in
    // the launcher's process group.
    Result<int> launcher =
        spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {.own_group = true});
    if (!launcher) return launcher.failure();
    sample->launcher_group_ = *launcher;
    // A program asks for the accessibility bus once, when it starts: it must be there first.
    if (!testing::wait_until([] {
          return run_quietly({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"}) == 0;
        })) {
      return fail("the accessibility bus did not start");
    }
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
  Result<int> window =
      spawn({TOLVY_SAMPLE_WINDOW, options.title, options.entry_text}, {.stdout_fd = fds[1]});
  close(fds[1]);
  if (!window) {
    close(fds[0]);
    return window.failure();
  }
  sample->window_pid_ = *window;
  sample->reader_ = std::thread([raw = sample.get(), fd = fds[0]] { raw->read_reports(fd); });
  if (!sample->wait_for_line([](const std::string& line) { return line == "ready"; })) {
    return fail("the sample window did not come up");
  }
  Result<Bounds> entry = parse_bounds(sample->last_line("entry ").value_or(""));
  Result<Bounds> list = parse_bounds(sample->last_line("list ").value_or(""));
  if (!entry) return entry.failure();
  if (!list) return list.failure();
  sample->entry_ = *entry;
  sample->list_ = *list;
  return sample;
}

SampleDesktop::~SampleDesktop() {
  stop(window_pid_, window_pid_);
  if (reader_.joinable()) reader_.join();
  stop(-launcher_group_, launcher_group_);
  bus_.reset();
  desktop_.reset();
}

void SampleDesktop::read_reports(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
}

std::optional<std::string> SampleDesktop::wait_for_line(
    const std::function<bool(const std::string&)>& accept, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      if (accept(line)) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> SampleDesktop::last_line(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace tolvy::platform
