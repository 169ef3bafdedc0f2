// A private desktop with one sample GTK window on it, for the tests of input and window
// reading: Xvfb, openbox, optionally a D-Bus session with the accessibility bus, and the window,
// which reports what it shows and what it receives on its standard output (see
// testing/sample_window_gtk.cc). Everything is stopped by its process id when the object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "platform/capture.h"
#include "platform/testing/private_bus.h"
#include "platform/virtual_desktop.h"

namespace tolvy::platform {

class SampleDesktop {
 public:
  struct Options {
    bool accessibility = false;  // a session bus with the accessibility bus on it
    std::string title = "Sample notes";
    std::string entry_text;  // what the entry holds at the start
  };

  // Starts everything and waits until the window has the focus. Points DISPLAY (and the bus
  // variables) at it for this process.
  static Result<std::unique_ptr<SampleDesktop>> start(Options options);
  ~SampleDesktop();
  SampleDesktop(const SampleDesktop&) = delete;
  SampleDesktop& operator=(const SampleDesktop&) = delete;

  int window_pid() const { return window_pid_; }
  Bounds entry() const { return entry_; }  // the text entry on the screen
  Bounds list() const { return list_; }    // the scrollable list on the screen
  VirtualDesktop& desktop() { return *desktop_; }

  // Waits for a report line for which `accept` holds, from the first line on; the line.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& accept,
                                           std::chrono::seconds timeout = std::chrono::seconds(60));
  // The last line starting with `prefix`, without the prefix.
  std::optional<std::string> last_line(const std::string& prefix);

 private:
  SampleDesktop() = default;
  void read_reports(int fd);

  std::unique_ptr<VirtualDesktop> desktop_;
  // Stopped first, by the destructor, are the programs; then the environment is put back and
  // the folder removed.
  std::unique_ptr<testing::TempFolder> folder_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::PrivateBus> bus_;
  int launcher_group_ = 0;
  int window_pid_ = 0;
  Bounds entry_, list_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace tolvy::platform
