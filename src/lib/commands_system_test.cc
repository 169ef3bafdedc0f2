#include <gtest/gtest.h>

#include <future>

#include "lib/command_testing.h"
#include "lib/system_services.h"
#include "platform/fake_system.h"

namespace tolvy {
namespace {

using platform::ClipboardResult;

class SystemCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved_ = system_services();
    replace_system_services({credentials_, clipboard_, power_, launcher_});
  }
  void TearDown() override { replace_system_services(saved_); }

  std::optional<std::string> stored(const std::string& account) {
    auto it = credentials_->secrets.find({"app.tolvy.desktop", account});
    if (it == credentials_->secrets.end()) return std::nullopt;
    return it->second;
  }

  SystemServices saved_;
  std::shared_ptr<platform::FakeCredentialStore> credentials_ =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<platform::FakeClipboard> clipboard_ = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakePower> power_ = std::make_shared<platform::FakePower>();
  std::shared_ptr<platform::FakeLauncher> launcher_ = std::make_shared<platform::FakeLauncher>();
};

TEST_F(SystemCommandsTest, ClipboardTriesSixTimesWhileItIsBusy) {
  const std::string busy =
      "The native clipboard is not accessible due to being held by another party.";
  const std::string failed =
      "Unknown error while interacting with the clipboard: Could not place the specified text to "
      "the clipboard";
  const ClipboardResult kBusy = ClipboardResult::kBusy, kFailed = ClipboardResult::kFailed;
  struct Case {
    std::deque<ClipboardResult> outcomes;
    std::optional<std::string> error;
    size_t attempts;
  };
  const Case cases[] = {
      {{}, std::nullopt, 1},
      {{kBusy, kBusy, kBusy, kBusy, kBusy}, std::nullopt, 6},
      {{kBusy, kBusy, kBusy, kBusy, kBusy, kBusy}, busy, 6},
      {{kFailed}, failed, 1},
      {{kBusy, kFailed}, failed, 2},
  };
  for (const Case& c : cases) {
    clipboard_->outcomes = c.outcomes;
    clipboard_->attempts.clear();
    Result<Json> answer = call("set_clipboard", {{"text", "x"}});
    if (c.error) {
      EXPECT_EQ(answer.ok() ? "" : answer.error(), *c.error);
    } else {
      EXPECT_EQ(answer.ok() ? *answer : Json("rejected"), nullptr);
    }
    EXPECT_EQ(clipboard_->attempts.size(), c.attempts);
  }
  EXPECT_EQ(value("set_clipboard", {{"text", ""}}), nullptr);
  EXPECT_EQ(clipboard_->text, "");
}

TEST_F(SystemCommandsTest, SecretsAreTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string value;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"  token  ", "token"},
      {"\xC2\xA0token\xE3\x80\x80\n", "token"},    // no-break and ideographic spaces
      {"\xE2\x80\x8Btoken", "\xE2\x80\x8Btoken"},  // a zero-width space is no white space
      {"to ken", "to ken"},
      {" \t\r\n\xE2\x80\xA8 ", std::nullopt},  // only white space deletes
  };
  for (const Case& c : cases) {
    credentials_->secrets[{"app.tolvy.desktop", "session"}] = "earlier";
    EXPECT_EQ(value("secret_set", {{"account", "session"}, {"value", c.value}}), nullptr);
    EXPECT_EQ(stored("session"), c.kept) << c.value;
    EXPECT_EQ(value("secret_get", {{"account", "session"}}),
              c.kept ? Json(*c.kept) : Json(nullptr));
  }
}

TEST_F(SystemCommandsTest, SecretsOverTheStoreLimitsAreRefusedAndTheOldValueStays) {
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string long_account(514, 'a');
  const std::string too_long =
      "The secret is longer than 1280 UTF-16 code units; it was not stored.";
  struct Case {
    std::string value;
    bool stored;
  };
  const Case cases[] = {
      {std::string(1280, 'x'), true},
      {std::string(1281, 'x'), false},
      {[&] {
         std::string s;
         for (int i = 0; i < 640; ++i) s += emoji;
         return s;
       }(),
       true},
      {[&] {
         std::string s;
         for (int i = 0; i < 640; ++i) s += emoji;
         return s + "x";
       }(),
       false},
  };
  for (const Case& c : cases) {
    credentials_->secrets[{"app.tolvy.desktop", "a"}] = "earlier";
    if (c.stored) {
      EXPECT_EQ(value("secret_set", {{"account", "a"}, {"value", c.value}}), nullptr);
    } else {
      EXPECT_EQ(rejection("secret_set", {{"account", "a"}, {"value", c.value}}), too_long);
    }
    EXPECT_EQ(stored("a"), c.stored ? c.value : "earlier");
  }
  const std::string account_too_long = "The account name is longer than 513 bytes.";
  EXPECT_EQ(rejection("secret_set", {{"account", long_account}, {"value", "v"}}), account_too_long);
  EXPECT_EQ(stored(long_account), std::nullopt);
  credentials_->secrets[{"app.tolvy.desktop", long_account}] = "v";
  EXPECT_EQ(rejection("secret_get", {{"account", long_account}}), account_too_long);
  EXPECT_EQ(value("secret_get", {{"account", std::string(513, 'a')}}), nullptr);
}

TEST_F(SystemCommandsTest, SecretsAnswerNullWhenMissingOrEmptyAndFailWithoutAStore) {
  EXPECT_EQ(value("secret_get", {{"account", "never"}}), nullptr);
  credentials_->secrets[{"app.tolvy.desktop", "empty"}] = "";
  EXPECT_EQ(value("secret_get", {{"account", "empty"}}), nullptr);
  credentials_->secrets[{"another.service", "other"}] = "not ours";
  EXPECT_EQ(value("secret_get", {{"account", "other"}}), nullptr);
  EXPECT_EQ(value("secret_set", {{"account", "never"}, {"value", " "}}), nullptr);  // no such one

  credentials_->secrets[{"app.tolvy.desktop", "kept"}] = "v";
  credentials_->available = false;
  const std::string down = "credential store: no session bus";
  EXPECT_EQ(rejection("secret_get", {{"account", "kept"}}), down);
  EXPECT_EQ(rejection("secret_set", {{"account", "kept"}, {"value", "new"}}), down);
  EXPECT_EQ(rejection("secret_set", {{"account", "kept"}, {"value", ""}}), down);
  EXPECT_EQ(stored("kept"), "v");
}

TEST_F(SystemCommandsTest, OpenAppRefusesNamesThatCouldChangeTheLaunch) {
  for (const char* name : {"a\"b", "50%", "%PATH%", "a\nb", "\t", "x\x1f", "-h", "--help=x"}) {
    EXPECT_EQ(rejection("open_app", {{"name", name}}), std::string("app not found: ") + name);
  }
  EXPECT_TRUE(launcher_->opened.empty());

  launcher_->known = {"Tom & Jerry (2)", "https://example.com/?a=1&b=2"};
  EXPECT_EQ(value("open_app", {{"name", "Tom & Jerry (2)"}}), nullptr);
  EXPECT_EQ(value("open_app", {{"name", "https://example.com/?a=1&b=2"}}), nullptr);
  EXPECT_EQ(rejection("open_app", {{"name", "a & b | c ^ <d>"}}), "app not found: a & b | c ^ <d>");
  EXPECT_EQ(launcher_->opened,
            (std::vector<std::string>{"Tom & Jerry (2)", "https://example.com/?a=1&b=2",
                                      "a & b | c ^ <d>"}));
}

TEST_F(SystemCommandsTest, PermissionsAndTheirRequest) {
  EXPECT_EQ(value("permissions", Json::object()).dump(),
            R"({"screen":true,"accessibility":true,"microphone":true})");
  for (const char* kind : {"Microphone", "screen", "accessibility", ""}) {
    EXPECT_EQ(value("permission_request", {{"kind", kind}}), nullptr);
  }
  EXPECT_EQ(launcher_->microphone_settings, 0);
  EXPECT_EQ(value("permission_request", {{"kind", "microphone"}}), nullptr);
  EXPECT_EQ(launcher_->microphone_settings, 1);
}

TEST_F(SystemCommandsTest, KeepAwakeAnswersAtOnceAndRequestsOnTheEventLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handle_->post([released] { released.wait(); });  // holds the loop busy

  EXPECT_EQ(value("keep_awake", {{"on", true}}), nullptr);
  EXPECT_EQ(value("keep_awake", {{"on", false}}), nullptr);
  EXPECT_TRUE(power_->requests().empty());  // answered before the job ran

  std::thread::id loop;
  handle_->post([&loop] { loop = std::this_thread::get_id(); });
  release.set_value();
  drain_loop();
  auto requests = power_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].on);
  EXPECT_FALSE(requests[1].on);
  EXPECT_EQ(requests[0].thread, loop);
  EXPECT_EQ(requests[1].thread, loop);
}

TEST_F(SystemCommandsTest, WakeDisplayAndScreenLocked) {
  EXPECT_EQ(value("wake_display", Json::object()), nullptr);
  EXPECT_EQ(power_->wakes(), 1);
  EXPECT_EQ(value("screen_locked", Json::object()), false);
  power_->set_locked(true);
  EXPECT_EQ(value("screen_locked", Json::object()), true);
}

TEST_F(SystemCommandsTest, RecorderSetChangesOnlyWhatItIsGiven) {
  RecorderState& recorder = *app_->recorder;
  EXPECT_EQ(value("recorder_set", Json::object()), nullptr);
  EXPECT_TRUE(recorder.running);
  EXPECT_EQ(recorder.interval.get(), 8.0);
  EXPECT_EQ(recorder.excluded.get().size(), 4u);

  EXPECT_EQ(
      value("recorder_set", {{"running", false}, {"interval", 0.5}, {"excluded", Json::array()}}),
      nullptr);
  EXPECT_FALSE(recorder.running);
  EXPECT_EQ(recorder.interval.get(), 0.5);  // no bound of its own
  EXPECT_TRUE(recorder.excluded.get().empty());

  EXPECT_EQ(value("recorder_set", {{"running", nullptr}, {"interval", 3}, {"excluded", nullptr}}),
            nullptr);
  EXPECT_FALSE(recorder.running);
  EXPECT_EQ(recorder.interval.get(), 3.0);

  // A bad argument rejects the call before anything changes.
  EXPECT_EQ(rejection("recorder_set", {{"running", true}, {"interval", "8"}}),
            "invalid args `interval` for command `recorder_set`: invalid type: string \"8\", "
            "expected f64");
  EXPECT_FALSE(recorder.running);
}

}  // namespace
}  // namespace tolvy
