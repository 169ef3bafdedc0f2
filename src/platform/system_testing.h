// Daemons for the tests of the system facilities: a private D-Bus bus with no service files (so
// nothing starts behind the test's back) and an Xvfb display, each stopped by its process id.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvy::platform::testing {

namespace fs = std::filesystem;

// A program of the test, ended by its process id. `input` is written to its standard input;
// `output_fd`, when not -1, receives the program's descriptor `child_fd`.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv, const std::string& input = "",
                  int output_fd = -1, int child_fd = -1) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, child_fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Sets or clears environment variables for the life of the object, then puts them back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline fs::path make_temp_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  fs::path folder = mkdtemp(pattern.data());
  chmod(folder.c_str(), 0700);
  return folder;
}

// A bus listening on `socket`; its address is "unix:path=" and the socket.
inline std::unique_ptr<Daemon> start_bus(const fs::path& socket) {
  fs::path config = socket.string() + ".conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
         "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
         "own=\"*\"/></policy></busconfig>\n";
  auto bus = std::make_unique<Daemon>(std::vector<std::string>{
      "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(socket)) << "the bus did not start";
  return bus;
}

// Xvfb on a display number it picks itself; sets DISPLAY for this process.
inline std::unique_ptr<Daemon> start_xvfb() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto server = std::make_unique<Daemon>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"},
      "", fds[1], 3);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  EXPECT_FALSE(number.empty()) << "Xvfb did not start";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return server;
}

}  // namespace tolvy::platform::testing
