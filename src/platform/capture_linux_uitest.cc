// The X11 capture layer against a real server: Xvfb with openbox, a painted root and an xterm.
// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's own names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/testing/wait.h"
#include "platform/capture.h"
#include "platform/virtual_desktop.h"

namespace tolvy::platform {
namespace {

class CaptureLinuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = VirtualDesktop::start({.width = 1280, .height = 800, .window_manager = true});
    ASSERT_TRUE(started.ok()) << started.error();
    desktop_ = started->release();
    ASSERT_EQ(*desktop_->run({"xsetroot", "-solid", "#336699"}), 0);
    auto pid = desktop_->spawn(
        {"xterm", "-T", "Quarterly report", "-geometry", "60x8+100+120", "-e", "sleep", "600"});
    ASSERT_TRUE(pid.ok()) << pid.error();
    xterm_pid_ = *pid;
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    auto source = open_capture_source();
    ASSERT_TRUE(source.ok()) << source.error();
    source_ = std::move(*source);
  }

  std::optional<WindowFacts> find(const std::string& title) {
    auto windows = source_->windows();
    if (!windows) return std::nullopt;
    for (const WindowFacts& window : *windows) {
      if (window.title == title) return window;
    }
    return std::nullopt;
  }

  static inline VirtualDesktop* desktop_ = nullptr;
  static inline int xterm_pid_ = 0;
  std::unique_ptr<CaptureSource> source_;
};

TEST_F(CaptureLinuxTest, MonitorIsCapturedOpaqueWithItsPixels) {
  auto monitors = source_->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "screen");  // Xvfb's RandR monitor
  EXPECT_EQ((*monitors)[0].bounds.w, 1280u);
  EXPECT_EQ((*monitors)[0].bounds.h, 800u);
  // The second capture reuses the shared segment; the third makes it anew once it was let go.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) source_->release_buffers();
    auto image = source_->capture((*monitors)[0]);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width, 1280u);
    ASSERT_EQ(image->height, 800u);
    const uint8_t* corner = &image->pixels[(size_t(790) * 1280 + 1270) * 4];
    EXPECT_EQ(corner[0], 0x33);
    EXPECT_EQ(corner[1], 0x66);
    EXPECT_EQ(corner[2], 0x99);
    EXPECT_EQ(corner[3], 255);
  }
}

TEST_F(CaptureLinuxTest, WindowFactsOfAManagedWindow) {
  ASSERT_TRUE(tolvy::testing::wait_until([&] { return find("Quarterly report").has_value(); }));
  WindowFacts xterm = *find("Quarterly report");
  EXPECT_EQ(xterm.app, "XTerm");  // the desktop entry's name for /usr/bin/xterm
  EXPECT_EQ(xterm.pid, static_cast<uint32_t>(xterm_pid_));
  EXPECT_EQ(xterm.kind, WindowKind::kNormal);
  EXPECT_FALSE(xterm.own_process);
  EXPECT_FALSE(xterm.minimized);
  EXPECT_FALSE(xterm.other_desktop);
  ASSERT_TRUE(xterm.bounds.has_value());
  EXPECT_GT(xterm.bounds->w, 300u);
  EXPECT_GT(xterm.bounds->h, 80u);
  EXPECT_TRUE(tolvy::testing::wait_until([&] { return source_->foreground_window() == xterm.id; }));
}

TEST_F(CaptureLinuxTest, OwnAndMinimisedWindows) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 600, 400, 300, 200, 0, 0, 0xFFFFFF);
  XStoreName(x, window, "Own window");
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(x, window);
  XFlush(x);
  ASSERT_TRUE(tolvy::testing::wait_until([&] { return find("Own window").has_value(); }));
  EXPECT_TRUE(find("Own window")->own_process);

  XIconifyWindow(x, window, DefaultScreen(x));
  XFlush(x);
  EXPECT_TRUE(tolvy::testing::wait_until([&] {
    auto facts = find("Own window");
    return facts && facts->minimized && facts->bounds.has_value();
  }));
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  EXPECT_TRUE(tolvy::testing::wait_until([&] { return !find("Own window").has_value(); }));
}

TEST_F(CaptureLinuxTest, WindowsVanishingWhileListedAreLeftOut) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return;
    while (!done) {
      Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 200, 150, 0, 0, 0);
      XStoreName(x, window, "Short-lived");
      XMapWindow(x, window);
      XFlush(x);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      XDestroyWindow(x, window);
      XFlush(x);
    }
    XCloseDisplay(x);
  });
  for (int i = 0; i < 200; ++i) {
    auto windows = source_->windows();
    ASSERT_TRUE(windows.ok());
    source_->foreground_window();
  }
  done = true;
  churn.join();
  // Each test runs in a process of its own: the xterm may still be starting.
  EXPECT_TRUE(tolvy::testing::wait_until([&] { return find("Quarterly report").has_value(); }));
}

TEST(LastInputTest, IdleTimeOfTheDesktop) {
  auto desktop = VirtualDesktop::start({});
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  auto input = last_input();
  ASSERT_TRUE(input.has_value());
  uint32_t idle_ms = input->now_tick - input->input_tick;
  EXPECT_LT(idle_ms, 600000u);  // the server has just started
}

}  // namespace
}  // namespace tolvy::platform
