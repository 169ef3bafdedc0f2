// The commands through the dispatcher with what the layers below cannot take whole (a NUL where
// they take C strings, more than they hold) and with those layers failing: every one of them is
// an error text, never a success for what was not done.
#include <gtest/gtest.h>

#include "lib/command_testing.h"
#include "lib/system_services.h"
#include "platform/fake_system.h"

namespace tolvy {
namespace {

using namespace std::string_literals;

class CommandLimitsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved_ = system_services();
    replace_system_services({credentials_, std::make_shared<platform::FakeClipboard>(),
                             std::make_shared<platform::FakePower>(),
                             std::make_shared<platform::FakeLauncher>()});
    env_.set("HOME", data_.path().string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  void TearDown() override { replace_system_services(saved_); }

  SystemServices saved_;
  std::shared_ptr<platform::FakeCredentialStore> credentials_ =
      std::make_shared<platform::FakeCredentialStore>();
  testing::ScopedEnv env_;
};

TEST_F(CommandLimitsTest, WhatTheLayersBelowCannotTakeIsAnErrorText) {
  std::string words;
  for (size_t i = 0; i <= store::MemoryStore::kMaxSearchTerms; ++i) {
    words += "word" + std::to_string(i) + " ";
  }
  const Json target = {{"host", "h"}, {"user", "u"}};
  struct Case {
    const char* name;
    Json args;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"secret_set",
       {{"account", "session\0evil"s}, {"value", "v"}},
       "The account name holds a NUL"},
      {"secret_set", {{"account", "a"}, {"value", "abc\0def"s}}, "The secret holds a NUL"},
      {"secret_set",
       {{"account", std::string(514, 'a')}, {"value", "v"}},
       "The account name is longer"},
      {"secret_set", {{"account", "a"}, {"value", std::string(1281, 'x')}}, "The secret is longer"},
      {"secret_get", {{"account", "session\0evil"s}}, "The account name holds a NUL"},
      {"secret_get", {{"account", std::string(514, 'a')}}, "The account name is longer"},
      {"save_note", {{"title", "a\0b"s}, {"text", "t"}}, "Invalid argument (os error 22)"},
      {"save_note", {{"title", std::string(300, 'n')}, {"text", "t"}}, "File name too long"},
      {"chat_save", {{"id", "a\0b"s}, {"json", "{}"}}, "bad id"},
      {"chat_save", {{"id", ""}, {"json", "{}"}}, "bad id"},
      {"chat_save", {{"id", std::string(201, 'a')}, {"json", "{}"}}, "bad id"},
      {"ssh_run",
       {{"target", target}, {"command", "echo one\0; touch x"s}},
       "The command holds a NUL"},
      {"ssh_run",
       {{"target", {{"host", "h"}, {"user", "u"}, {"identity", "key\0x"s}}}, {"command", "true"}},
       "The key file's path holds a NUL"},
      {"memory_search",
       {{"query", words}, {"since", 0}, {"until", 1}, {"filterApp", nullptr}, {"limit", 5}},
       "A memory search may hold at most 16 different words"},
      {"oauth_wait", {{"port", 1u}}, "unknown port"},
  };
  for (const Case& c : cases) {
    Result<Json> answer = call_waiting(c.name, c.args);
    ASSERT_FALSE(answer.ok()) << c.name << " " << c.args.dump() << " answered " << answer->dump();
    EXPECT_EQ(answer.error().substr(0, c.error.size()), c.error) << answer.error();
  }
  EXPECT_TRUE(credentials_->secrets.empty());  // nothing was stored, under any name

  // The store failing: the credential store not running, the log not writable.
  credentials_->available = false;
  for (const char* name : {"secret_get", "secret_set"}) {
    Result<Json> answer = call(name, {{"account", "a"}, {"value", "v"}});
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), "credential store: no session bus");
  }
  std::filesystem::create_directories(data_.path() / "logs" / "ui.log");
  EXPECT_EQ(call("log_ui", {{"message", "m"}}).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tolvy
