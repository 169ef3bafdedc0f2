// The self-update's commands as the dispatcher runs them; the download, the
// verification and the swap themselves are tested beside them in src/winupdate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/command_testing.h"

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
  EXPECT_EQ(
      call_waiting("win_update_download", {{"url", "https://127.0.0.1:1/u"}})
          .error(),
      "invalid args `signature` for command `win_update_download`: command "
      "win_update_download missing required key signature");
  EXPECT_EQ(call_waiting("win_update_download",
                         {{"url", "http://x/u.zip"}, {"signature", "c2ln"}})
                .error(),
            "Updates must come over HTTPS.");
  Result<Json> refused =
      call_waiting("win_update_download",
                   {{"url", "https://127.0.0.1:1/u"}, {"signature", "s"}});
  EXPECT_THAT(refused.error(),
              ::testing::StartsWith("error sending request for url ("));
}

TEST_F(UpdateCommands, ApplyWithoutADownloadAndTheReplacedTest) {
  EXPECT_EQ(rejection("win_update_apply", Json::object()),
            "No downloaded update.");
  EXPECT_TRUE(std::filesystem::is_directory(data_.path() /
                                            "cache/app.tolvy.desktop/update"));
  EXPECT_FALSE(handle_->exit_code.has_value());
  EXPECT_EQ(value("app_replaced", Json::object()), Json(false));
}

} // namespace
} // namespace tolvy
