// A private desktop for tests that need one: an Xvfb display (platform::VirtualDesktop), a
// session bus, the openbox window manager without key bindings of its own, and a tray host when
// asked, each started by the test and stopped by its process id; a private home with its XDG
// folders; and the few looks at the X server that the tests take.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "platform/testing/private_bus.h"

namespace tolvy::platform {
class VirtualDesktop;
}  // namespace tolvy::platform

namespace tolvy::testing {

class TestDesktop {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool tray_host = false;  // trayer, an X11 system tray along the top edge
  };

  // Starts everything and enters its environment in this process; ends the calling test's
  // process when a part cannot start.
  static std::unique_ptr<TestDesktop> start(Options options);
  ~TestDesktop();

  const std::string& display() const { return display_; }
  std::string bus_address() const { return bus_ ? bus_->address() : ""; }
  // A private home with the XDG folders below it, removed with the desktop.
  const std::filesystem::path& home() const { return home_; }
  // The environment for programs on this desktop: DISPLAY, the bus, HOME and the XDG folders.
  std::map<std::string, std::string> environment() const;
  // Sets that environment in this process (for a shell run in the test itself).
  void enter() const;

  // Installs a stand-in default program for http, https and mailto addresses that appends each
  // address it is given as a line to the returned file.
  std::filesystem::path install_url_recorder() const;

 private:
  TestDesktop() = default;
  std::unique_ptr<TempFolder> folder_;
  std::filesystem::path home_;  // the folder
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<platform::VirtualDesktop> x_;  // the server and the programs on it
  std::string display_;
};

// A child process of the test, stopped by its pid when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The exit status once the child ended within `timeout`; -1 for a signal; none while it runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// What the X server shows of a top-level client window.
struct ClientWindow {
  unsigned long id = 0;
  std::string role;   // WM_WINDOW_ROLE
  std::string title;  // _NET_WM_NAME
  int pid = 0;
  int x = 0, y = 0;                            // of the frame, on the root window
  unsigned width = 0, height = 0;              // of the frame
  unsigned inner_width = 0, inner_height = 0;  // of the client area
  bool viewable = false;
  bool above = false;     // _NET_WM_STATE_ABOVE
  bool focusable = true;  // WM_HINTS input
};

struct WorkArea {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

class XServer {
 public:
  explicit XServer(const std::string& display);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The window manager's list of client windows.
  std::vector<ClientWindow> clients();
  std::optional<ClientWindow> find(const std::string& role, int pid = 0);
  WorkArea work_area();
  unsigned long active_window();
  // Asks the window manager to close the window, as its close button does.
  void request_close(unsigned long window);
  // Writes the screen as a PNG file (for the CI's artefacts).
  bool screenshot(const std::filesystem::path& png);

  // Input as a user makes it (XTest): keys by their X names ("Alt_L", "space"), pressed in
  // order; clicks at a point of the screen.
  void key_down(const std::string& key);
  void key_up(const std::string& key);
  void tap(const std::vector<std::string>& keys);
  void click(int x, int y, int button = 1);
  void point(int x, int y);  // moves the pointer there
  // Grabs a key combination on the root window for this connection, as another program would.
  bool grab_key(const std::string& key, unsigned modifiers);

  // The middle of the tray icon that a process of `pid` shows in the X11 system tray, once a
  // window of the tray host holds it.
  std::optional<std::pair<int, int>> tray_icon(int pid);
  // The process of the tray host that holds that icon.
  std::optional<int> tray_host(int pid);
  // Whether a popup menu window is on the screen.
  bool menu_shown();
  // The rectangles of a window's input shape: 0 lets every click through.
  int input_rectangles(unsigned long window);

 private:
  void* display_ = nullptr;  // Display*
};

}  // namespace tolvy::testing
