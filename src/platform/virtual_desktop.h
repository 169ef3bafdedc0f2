// A private X desktop for tests that need a display: Xvfb on a display number the server picks
// itself, optionally a window manager, and programs started on it. Everything it started is
// stopped by its process id when it is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvy::platform {

class VirtualDesktop {
 public:
  struct Options {
    uint32_t width = 1280;
    uint32_t height = 800;
    bool window_manager = false;  // openbox, for the EWMH window list and the active window
  };

  // Starts the server (and the manager) and points DISPLAY at it for this process.
  static Result<std::unique_ptr<VirtualDesktop>> start(Options options);
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  const std::string& display() const { return display_; }
  int server_pid() const { return server_pid_; }

  // Starts a program on the desktop; it is stopped with the desktop. Gives its process id.
  Result<int> spawn(const std::vector<std::string>& argv);
  // Runs a program on the desktop to its end; gives its exit status.
  Result<int> run(const std::vector<std::string>& argv);
  // Stops one program started by spawn().
  void stop(int pid);

 private:
  VirtualDesktop() = default;
  std::string display_;
  std::string previous_display_;
  bool had_display_ = false;
  int server_pid_ = 0;
  std::vector<int> children_;  // the manager and spawned programs, stopped before the server
};

}  // namespace tolvy::platform
