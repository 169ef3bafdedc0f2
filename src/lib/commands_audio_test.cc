// The five audio commands through the dispatcher: what it supplies and decodes before the
// voice-capture bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/state.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "shell/fake_shell.h"

namespace tolvy {
namespace {

using ::testing::StartsWith;

class AudioDispatchTest : public ::testing::Test {
 protected:
  Result<Json> call(const std::string& name, const std::string& args, bool with_app = true) {
    auto handle = std::make_shared<shell::FakeAppHandle>();
    if (with_app) handle->managed().manage(app_);
    Result<Json> answer = fail("unanswered");
    CommandCall command{name, *CommandArgs::parse(args), handle, "main",
                        shell::PageReply([&](Result<Json> result) { answer = std::move(result); })};
    EXPECT_TRUE(dispatch_command(std::move(command)));
    return answer;
  }

  std::shared_ptr<App> app_ =
      std::make_shared<App>(App{nullptr, nullptr, std::make_shared<AudioState>()});
};

TEST_F(AudioDispatchTest, MuteArgumentAndMissingState) {
  Result<Json> missing = call("audio_mute", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `muted` for command `audio_mute`: command audio_mute missing required "
            "key muted");
  Result<Json> wrong = call("audio_mute", R"({"muted":"yes"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), StartsWith("invalid args `muted` for command `audio_mute`: "));
  EXPECT_FALSE(app_->audio->muted);

  EXPECT_EQ(*call("audio_mute", R"({"muted":true})"), Json(nullptr));
  EXPECT_TRUE(app_->audio->muted);
  EXPECT_EQ(*call("audio_push_stop", "{}"), Json(nullptr));

  for (const char* name : {"audio_push_start", "audio_push_stop", "audio_ambient_start",
                           "audio_ambient_stop", "audio_mute"}) {
    Result<Json> answer = call(name, R"({"muted":true})", false);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), "state not managed for parameter `state` of command `" +
                                  std::string(name) + "`: no state of type App is managed");
  }
}

}  // namespace
}  // namespace tolvy
