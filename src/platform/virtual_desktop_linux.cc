#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/testing/wait.h"
#include "base/text.h"
#include "platform/virtual_desktop.h"

extern char** environ;

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

Result<int> spawn_program(const std::vector<std::string>& argv,
                          const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (error != 0) return fail(argv[0] + ": " + os_error_text(error));
  return static_cast<int>(pid);
}

// Ends a child: a polite signal first, then a hard one.
void end_process(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool manager_running(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &items, &after, &data) == Success &&
               items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(x);
  return found;
}

}  // namespace

Result<std::unique_ptr<VirtualDesktop>> VirtualDesktop::start(Options options) {
  std::unique_ptr<VirtualDesktop> desktop(new VirtualDesktop());
  // The server writes the display number it took to this pipe: no guessing of free numbers.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  Result<int> server = spawn_program(
      {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (!server) {
    close(fds[0]);
    return server.failure();
  }
  desktop->server_pid_ = *server;
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return fail("Xvfb did not start");
  desktop->display_ = ":" + number;

  const char* previous = std::getenv("DISPLAY");
  desktop->had_display_ = previous != nullptr;
  if (previous != nullptr) desktop->previous_display_ = previous;
  setenv("DISPLAY", desktop->display_.c_str(), 1);

  if (options.window_manager) {
    Result<int> manager = desktop->spawn({"openbox", "--sm-disable"});
    if (!manager) return manager.failure();
    if (!testing::wait_until([&] { return manager_running(desktop->display_); })) {
      return fail("openbox did not start");
    }
  }
  return desktop;
}

VirtualDesktop::~VirtualDesktop() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) end_process(*it);
  end_process(server_pid_);
  if (had_display_) {
    setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

Result<int> VirtualDesktop::spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Result<int> pid = spawn_program(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid) children_.push_back(*pid);
  return pid;
}

Result<int> VirtualDesktop::run(const std::vector<std::string>& argv) {
  Result<int> pid = spawn_program(argv, nullptr);
  if (!pid) return pid;
  int status = 0;
  waitpid(*pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void VirtualDesktop::stop(int pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  if (it == children_.end()) return;
  children_.erase(it);
  end_process(pid);
}

}  // namespace tolvy::platform
