// Window listing and reading of a real desktop: Xvfb with openbox, a D-Bus session with the
// accessibility bus, a GTK window and a terminal without accessibility.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/wait.h"
#include "platform/sample_desktop.h"
#include "windows/windows.h"

namespace tolvy::windows {
namespace {

class WindowsDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started =
        platform::SampleDesktop::start({.accessibility = true, .entry_text = "Draft for Monday"});
    ASSERT_TRUE(started.ok()) << started.error();
    sample_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sample_, nullptr); }

  static inline platform::SampleDesktop* sample_ = nullptr;
};

TEST_F(WindowsDesktopTest, ListsTheWindowWithItsProgramAndProcess) {
  Json list = windows_list({});
  const Json* found = nullptr;
  for (const Json& window : list) {
    EXPECT_NE(window["pid"], static_cast<uint32_t>(getpid()));
    if (window["title"] == "Sample notes") found = &window;
  }
  ASSERT_NE(found, nullptr) << list.dump();
  EXPECT_EQ((*found)["app"], "Sample Window");
  EXPECT_EQ((*found)["pid"], sample_->window_pid());
  EXPECT_EQ((*found)["minimized"], false);
  for (const Json& window : windows_list({"SAMPLE"})) EXPECT_NE(window["title"], "Sample notes");
}

TEST_F(WindowsDesktopTest, ReadsTheLabelsButNeverThePassword) {
  // The window registers with the accessibility registry a while after it is shown.
  Result<Json> read = fail("not read");
  tolvy::testing::wait_until(
      [&] {
        read = read_window_task("sample", "notes", {});
        return read.ok() && (*read)[2].get<std::string>().find("Row 1") != std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)[0], "Sample Window");
  EXPECT_EQ((*read)[1], "Sample notes");
  std::string text = (*read)[2];
  EXPECT_NE(text.find("Quarterly budget review"), std::string::npos) << text;
  EXPECT_NE(text.find("Draft for Monday"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(WindowsDesktopTest, AWindowOutsideTheTreeAndNoMatch) {
  ASSERT_TRUE(sample_->desktop().spawn({"xterm", "-T", "Plain terminal"}).ok());
  ASSERT_TRUE(tolvy::testing::wait_until([] {
    for (const Json& window : windows_list({})) {
      if (window["title"] == "Plain terminal") return true;
    }
    return false;
  }));
  Result<Json> read = read_window_task("", "Plain terminal", {});
  EXPECT_EQ(read.ok() ? std::string("read") : read.error(),
            "Couldn't read that window (the window is not in the accessibility tree).");
  EXPECT_EQ(read_window_task("no such program", std::nullopt, {}).error(),
            "No open window matches \u201cno such program\u201d.");
}

}  // namespace
}  // namespace tolvy::windows
