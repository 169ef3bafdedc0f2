// The computer-control and window commands as the page calls them: argument decoding, and the
// answers that need neither a desktop nor the setup hook.
#include <gtest/gtest.h>

#include "lib/command_testing.h"

namespace tolvy {
namespace {

class ComputerCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("DISPLAY", std::nullopt);  // no desktop: the window list cannot be read
  }
  testing::ScopedEnv env_;
};

TEST_F(ComputerCommandsTest, ArgumentsAreDecodedInTheirTasks) {
  struct Case {
    const char* name;
    const char* args;
    const char* rejection;
  };
  const Case cases[] = {
      {"computer_action", R"({"name": "key"})",
       "invalid args `input` for command `computer_action`: command computer_action missing "
       "required key input"},
      {"computer_action", R"({"input": {}})",
       "invalid args `name` for command `computer_action`: command computer_action missing "
       "required key name"},
      {"window_read", R"({"app": "x", "title": null})",
       "invalid args `excluded` for command `window_read`: command window_read missing required "
       "key excluded"},
      {"window_read", R"({"app": "x", "title": 5, "excluded": []})",
       "invalid args `title` for command `window_read`: invalid type: integer `5`, expected a "
       "string"},
      {"windows_list", R"({})",
       "invalid args `excluded` for command `windows_list`: command windows_list missing required "
       "key excluded"},
  };
  for (const Case& c : cases) {
    Result<Json> answer = call_waiting(c.name, Json::parse(c.args));
    EXPECT_EQ(answer.ok() ? std::string("<resolved>") : answer.error(), c.rejection) << c.args;
  }
}

TEST_F(ComputerCommandsTest, AnswersWithoutADesktopOrTheSetupHook) {
  // A null input reaches the job, which needs the application handle for any input action.
  EXPECT_EQ(call_waiting("computer_action", {{"name", "key"}, {"input", nullptr}}).error(),
            "input not initialised");
  EXPECT_EQ(*call_waiting("computer_action", {{"name", "wait"}, {"input", {{"duration", 0}}}}),
            "OK");
  EXPECT_EQ(call_waiting("computer_action", {{"name", "screenshot"}, {"input", nullptr}}).error(),
            "no display");
  EXPECT_EQ(value("windows_list", {{"excluded", Json::array()}}), Json::array());
  EXPECT_EQ(call_waiting("window_read",
                         {{"app", "Notes"}, {"title", "Budget"}, {"excluded", Json::array()}})
                .error(),
            "No open window matches \u201cNotes / Budget\u201d.");
}

}  // namespace
}  // namespace tolvy
