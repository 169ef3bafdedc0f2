// One instance per user: both sides of the hand-off in one test process, each with its own
// component, in a private folder.
#include "shell/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/testing/temp_folder.h"
#include "shell/fake_shell.h"

namespace tolvy::shell::gtk {
namespace {
namespace fs = std::filesystem;

TEST(Handoff, TheTextSplitsBackIntoFolderAndArguments) {
  std::string message = handoff_message("/home/ása", {"/usr/bin/tolvy", "--x", ""});
  EXPECT_EQ(message, std::string("/home/ása|/usr/bin/tolvy|--x|\0", 31));
  std::optional<Handoff> back = parse_handoff(message);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->working_folder, "/home/ása");
  EXPECT_EQ(back->args, (std::vector<std::string>{"/usr/bin/tolvy", "--x", ""}));
  EXPECT_TRUE(parse_handoff(std::string("\0", 1))->args.empty());
  EXPECT_FALSE(parse_handoff("/home/\xff|x").has_value());
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_->app_config.identifier = "app.tolvy.test"; }

  std::unique_ptr<SingleInstance> instance(std::promise<Handoff>* received = nullptr) {
    return std::make_unique<SingleInstance>(
        [received](AppHandle&, std::vector<std::string> args, std::string folder) {
          if (received != nullptr) received->set_value({std::move(folder), std::move(args)});
        },
        folder_);
  }

  tolvy::testing::TempFolder temp_{"tolvy-single"};
  const fs::path folder_ = temp_.path();
  std::shared_ptr<FakeAppHandle> handle_ = std::make_shared<FakeAppHandle>();
};

using SingleInstanceDeathTest = SingleInstanceTest;

TEST_F(SingleInstanceDeathTest, ASecondLaunchHandsOverAndEndsWithZero) {
  std::promise<Handoff> received;
  auto first = instance(&received);
  ASSERT_TRUE(first->init(*handle_).ok());
  EXPECT_TRUE(fs::exists(folder_ / "app.tolvy.test-sim"));
  EXPECT_TRUE(fs::exists(folder_ / "app.tolvy.test-sic"));

  // The launch in a forked child of this process, which holds the lock.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(instance()->init(*handle_), ::testing::ExitedWithCode(0), "");
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Handoff handoff = got.get();
  EXPECT_EQ(handoff.working_folder, fs::current_path().string());
  ASSERT_FALSE(handoff.args.empty());
  EXPECT_NE(handoff.args[0].find("shell_test"), std::string::npos);
}

TEST_F(SingleInstanceTest, TheRunningInstanceGetsTheMessageOnItsEventLoop) {
  std::promise<Handoff> received;
  auto first = instance(&received);
  ASSERT_TRUE(first->init(*handle_).ok());

  auto second = instance();
  Result<SingleInstance::Claim> claim = second->claim("app.tolvy.test");
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_EQ(*claim, SingleInstance::Claim::kRunning);
  EXPECT_TRUE(second->hand_over(handoff_message("/work", {"/opt/tolvy", "a"})));
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Handoff handoff = got.get();
  EXPECT_EQ(handoff.working_folder, "/work");
  EXPECT_EQ(handoff.args, (std::vector<std::string>{"/opt/tolvy", "a"}));
}

TEST_F(SingleInstanceTest, OversizedOrUnfinishedMessagesAreDropped) {
  std::promise<Handoff> received;
  auto first = instance(&received);
  ASSERT_TRUE(first->init(*handle_).ok());
  auto second = instance();
  ASSERT_EQ(*second->claim("app.tolvy.test"), SingleInstance::Claim::kRunning);
  EXPECT_FALSE(second->hand_over(std::string(kMaxHandoffBytes + 10, 'x') + '\0'));
  EXPECT_FALSE(second->hand_over("no end"));  // the connection closes without a NUL
  auto got = received.get_future();
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

TEST_F(SingleInstanceTest, ReleasingLetsANewInstanceClaimAndATakeBackWorks) {
  auto first = instance();
  ASSERT_TRUE(first->init(*handle_).ok());
  first->before_restart();
  EXPECT_FALSE(fs::exists(folder_ / "app.tolvy.test-sic"));

  auto next = instance();
  EXPECT_EQ(*next->claim("app.tolvy.test"), SingleInstance::Claim::kFirst);
  next->release();

  // The new instance could not start after all: the old one holds the lock again.
  first->after_failed_restart();
  EXPECT_EQ(*instance()->claim("app.tolvy.test"), SingleInstance::Claim::kRunning);
  EXPECT_TRUE(fs::exists(folder_ / "app.tolvy.test-sic"));
}

TEST_F(SingleInstanceTest, AStaleSocketOfACrashedInstanceIsReplaced) {
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder_ / "app.tolvy.test-sic").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // gone without removing its socket file
  }
  std::promise<Handoff> received;
  auto first = instance(&received);
  ASSERT_TRUE(first->init(*handle_).ok());
  auto second = instance();
  ASSERT_EQ(*second->claim("app.tolvy.test"), SingleInstance::Claim::kRunning);
  EXPECT_TRUE(second->hand_over(handoff_message("/", {})));
  auto got = received.get_future();
  EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvy::shell::gtk
