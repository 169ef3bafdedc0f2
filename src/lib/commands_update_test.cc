// The self-update's commands as the dispatcher runs them; the download, the
// verification and the swap themselves are tested beside them in src/winupdate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "lib/command_testing.h"
#include "platform/testing/loopback.h"

namespace tolvy {
namespace {

class UpdateCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("XDG_CACHE_HOME", (data_.path() / "cache").string());
    handle_->app_config.identifier = "app.tolvy.desktop";
  }
  testing::ScopedEnv env_;
};

TEST_F(UpdateCommands, DownloadDecodesItsArgumentsInItsTaskAndWantsHttps) {
  EXPECT_EQ(call_waiting("win_update_download", {{"url", "https://127.0.0.1:1/u"}}).error(),
            "invalid args `signature` for command `win_update_download`: command "
            "win_update_download missing required key signature");
  EXPECT_EQ(call_waiting("win_update_download", {{"url", "http://x/u.zip"}, {"signature", "c2ln"}})
                .error(),
            "Updates must come over HTTPS.");
  Result<Json> refused =
      call_waiting("win_update_download", {{"url", "https://127.0.0.1:1/u"}, {"signature", "s"}});
  EXPECT_THAT(refused.error(), ::testing::StartsWith("error sending request for url ("));
}

TEST_F(UpdateCommands, DownloadsThatHangLeaveTheWorkersFree) {
  // A server that takes connections and never answers the TLS handshake.
  auto listener = std::make_unique<testing::LoopbackListener>();
  std::string silent = "https://127.0.0.1:" + std::to_string(listener->port()) + "/u";

  std::vector<std::future<Result<Json>>> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] {
      return call_waiting("win_update_download", {{"url", silent}, {"signature", "s"}},
                          std::chrono::seconds(60));
    }));
  }
  // Two downloads (as many as the runtime has workers) are in their handshakes.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(listener->accept(std::chrono::seconds(10)));
  // Well inside the download's 30 s connection limit: a worker held by a download shows here.
  EXPECT_FALSE(
      call_waiting("win_update_download", {{"url", silent}}, std::chrono::seconds(10)).ok());
  listener.reset();
  for (auto& download : downloads) EXPECT_FALSE(download.get().ok());
}

TEST_F(UpdateCommands, ApplyWithoutADownloadAndTheReplacedTest) {
  EXPECT_EQ(rejection("win_update_apply", Json::object()), "No downloaded update.");
  EXPECT_TRUE(std::filesystem::is_directory(data_.path() / "cache/app.tolvy.desktop/update"));
  EXPECT_FALSE(handle_->exit_code.has_value());
  EXPECT_EQ(value("app_replaced", Json::object()), Json(false));
}

}  // namespace
}  // namespace tolvy
