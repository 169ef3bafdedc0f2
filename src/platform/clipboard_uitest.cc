// The X11 clipboard on an Xvfb server, read back by xclip as another program would paste it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <future>
#include <memory>
#include <thread>

#include "base/testing/wait.h"
#include "platform/clipboard.h"
#include "platform/system_testing.h"
#include "platform/virtual_desktop.h"

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

// What a paste of `target` gives, through xclip; "<failed>" when xclip fails.
std::string paste(const std::string& target = "UTF8_STRING") {
  std::string command = "timeout 10 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "<failed>";
}

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = VirtualDesktop::start({});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<VirtualDesktop> server_;
};

TEST_F(ClipboardTest, TextStaysOnTheClipboardAfterTheCall) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  std::string big;
  for (int i = 0; big.size() < 1500000; ++i) big += "line " + std::to_string(i) + " \xC3\xA1\n";
  const std::string texts[] = {"hello", "\xC3\xA1\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x88\x91",
                               "two\nlines\ttab", big};
  for (const std::string& text : texts) {
    ASSERT_EQ(clipboard->set_text(text), ClipboardResult::kPlaced);
    std::string pasted = paste();
    EXPECT_EQ(pasted.size(), text.size());
    EXPECT_TRUE(pasted == text) << text.substr(0, 40);
  }
  EXPECT_EQ(clipboard->set_text(""), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "");
}

TEST_F(ClipboardTest, OffersItsTargetsAndLatin1ForOldPrograms) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  ASSERT_EQ(clipboard->set_text("caf\xC3\xA9 \xE2\x82\xAC"), ClipboardResult::kPlaced);
  std::string targets = paste("TARGETS");
  for (const char* target : {"UTF8_STRING", "STRING", "TARGETS", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  }
  EXPECT_EQ(paste("STRING"), "caf\xE9 ?");
  EXPECT_EQ(paste("text/plain;charset=utf-8"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(ClipboardTest, AnotherProgramCanTakeTheClipboardAndGiveItBack) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  ASSERT_EQ(clipboard->set_text("ours"), ClipboardResult::kPlaced);
  {
    tolvy::testing::Daemon other({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "theirs");
    EXPECT_TRUE(tolvy::testing::wait_until([] { return paste() == "theirs"; }, 10s));
  }
  ASSERT_EQ(clipboard->set_text("ours again"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "ours again");
}

TEST_F(ClipboardTest, AServerThatStopsAnsweringFailsTheCallsAndHoldsNothingUp) {
  auto clipboard = std::make_shared<std::unique_ptr<Clipboard>>(Clipboard::create());
  ASSERT_EQ((*clipboard)->set_text("before"), ClipboardResult::kPlaced);
  ASSERT_EQ(kill(server_->server_pid(), SIGSTOP), 0);
  EXPECT_EQ((*clipboard)->set_text("while stopped"), ClipboardResult::kFailed);
  EXPECT_EQ((*clipboard)->set_text("again"), ClipboardResult::kFailed);
  // Ending the clipboard does not wait on the server.
  auto ended = std::async(std::launch::async, [clipboard] { clipboard->reset(); });
  bool in_time = ended.wait_for(5s) == std::future_status::ready;
  ASSERT_EQ(kill(server_->server_pid(), SIGCONT), 0);
  EXPECT_TRUE(in_time) << "the serving thread was still waiting for the stopped server";
  ended.wait();

  // Each call is answered for itself once the server is back.
  std::unique_ptr<Clipboard> fresh = Clipboard::create();
  ASSERT_EQ(fresh->set_text("after"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "after");
}

TEST_F(ClipboardTest, WithoutADisplayTheTextCannotBePlaced) {
  std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(Clipboard::create()->set_text("x"), ClipboardResult::kFailed);
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace tolvy::platform
