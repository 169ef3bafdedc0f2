#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <vector>

#include "base/testing/wait.h"
#include "base/text.h"
#include "platform/testing/private_bus.h"

extern char** environ;

namespace tolvy::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<PrivateBus>> PrivateBus::start(const fs::path& socket, Options options) {
  fs::path config = socket.string() + ".conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket.string() << "</listen><auth>EXTERNAL</auth>"
      << (options.services ? "<standard_session_servicedirs/>" : "")
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
         "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";

  std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile",
                                   "--config-file=" + config.string()};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("dbus-daemon: " + os_error_text(error));

  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->pid_ = pid;
  bus->address_ = "unix:path=" + socket.string();
  if (!wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(10))) {
    return fail("the session bus did not start");
  }
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tolvy::testing
