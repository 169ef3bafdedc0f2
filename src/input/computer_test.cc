// The executor against a fake desktop, a recording input device and a stand-in event loop:
// what each action sends, in which order, from which thread, and what it answers.
#include "input/computer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <mutex>

#include "base/base64.h"
#include "platform/fake_capture.h"
#include "platform/fake_input.h"
#include "shell/fake_shell.h"

namespace tolvy::input {
namespace {

using Log = std::vector<std::string>;

// A handle whose event loop drops every job unrun.
class DroppingHandle : public shell::AppHandle {
 public:
  shell::ManagedState& managed() override { return managed_; }
  void post(std::function<void()>) override {}
  void emit(std::string_view, const Json&) override {}

 private:
  shell::ManagedState managed_;
};

class ComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LAST_SCREENSHOT.set(std::nullopt);
    env_.app = [this] { return handle_; };
    env_.open_capture = [this]() -> Result<std::unique_ptr<platform::CaptureSource>> {
      if (capture_error_) return fail(*capture_error_);
      return std::unique_ptr<platform::CaptureSource>(
          std::make_unique<platform::FakeCaptureSource>(desktop_));
    };
    env_.open_input = [this] {
      if (auto* fake = dynamic_cast<shell::FakeAppHandle*>(handle_.get())) {
        EXPECT_TRUE(fake->on_loop_thread()) << "input ran off the event loop";
      }
      return input_.open();
    };
    env_.sleep = [this](std::chrono::duration<double> pause) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(pause.count());
      held_at_sleep_.push_back(input_.held().size());
      log_size_at_sleep_.push_back(input_.log().size());
    };
  }
  void TearDown() override { LAST_SCREENSHOT.set(std::nullopt); }

  Result<Json> run(const std::string& name, const char* input = "{}") {
    return run_computer_action(name, Json::parse(input), env_);
  }
  // The input log of one action, without the keyboard restore that ends every action.
  Log sent(const std::string& name, const char* input = "{}") {
    input_.clear_log();
    Result<Json> result = run(name, input);
    EXPECT_TRUE(result.ok()) << name << " " << input << ": " << result.error();
    Log log = input_.log();
    EXPECT_FALSE(log.empty());
    if (!log.empty()) {
      EXPECT_EQ(log.back(), "restore");
      log.pop_back();
    }
    return log;
  }
  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::shared_ptr<shell::AppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
  platform::FakeInput input_;
  platform::FakeCaptureSource desktop_;
  std::optional<std::string> capture_error_;
  ComputerEnv env_;
  std::mutex mutex_;
  std::vector<double> sleeps_;
  std::vector<size_t> held_at_sleep_, log_size_at_sleep_;
};

// The size of the JPEG in an image block.
std::pair<int, int> jpeg_size(const Json& block) {
  EXPECT_EQ(block["type"], "image");
  EXPECT_EQ(block["source"]["type"], "base64");
  EXPECT_EQ(block["source"]["media_type"], "image/jpeg");
  Result<std::string> bytes = decode_base64(block["source"]["data"].get<std::string>());
  EXPECT_TRUE(bytes.ok());
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                      &width, &height, &subsampling, &colours);
  tjDestroy(decoder);
  return {width, height};
}

TEST_F(ComputerTest, InputActionsNeedTheApplicationHandle) {
  handle_ = nullptr;
  for (const char* name : {"key", "type", "mouse_move", "left_click", "scroll", "cursor_position",
                           "hold_key", "no_such_action"}) {
    EXPECT_EQ(run(name).error(), "input not initialised") << name;
  }
  EXPECT_EQ(input_.opened(), 0);
  EXPECT_EQ(*run("wait", R"({"duration": 0})"), "OK");
}

TEST_F(ComputerTest, KeyCombinationsPressInOrderAndReleaseInReverse) {
  struct Case {
    const char* input;
    Log sent;
  };
  const Case cases[] = {
      {R"({"text": "ctrl+shift+t"})",
       {"press ctrl", "press shift", "click 't'", "release shift", "release ctrl"}},
      {R"({"text": "Ctrl+C"})", {"press ctrl", "click 'c'", "release ctrl"}},
      {R"({"text": "ctrl+"})", {"press ctrl", "click ' '", "release ctrl"}},
      {R"({"text": "ctrl + c"})", {"press 'c'", "click ' '", "release 'c'"}},
      {R"({})", {"click ' '"}},
      {R"({"text": 7})", {"click ' '"}},
      {R"({"text": "Return", "repeat": 2})", {"click return", "click return"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sent("key", c.input), c.sent) << c.input;
  EXPECT_EQ(sent("key", R"({"text": "a", "repeat": 500})").size(), 100u);
  EXPECT_EQ(sent("key", R"({"text": "a", "repeat": 2.5})").size(), 1u);
  EXPECT_EQ(sent("key", "null"), (Log{"click ' '"}));
}

TEST_F(ComputerTest, TypeSendsTheTextWholeAndRefusesANulCharacter) {
  EXPECT_EQ(sent("type", R"({"text": "a\nb"})"), (Log{"text \"a\nb\""}));
  input_.clear_log();
  EXPECT_EQ(run("type", R"({"text": "ab\u0000c"})").error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
  EXPECT_EQ(input_.log(), (Log{"restore"}));
  input_.clear_log();
  EXPECT_EQ(*run("type", R"({"text": ""})"), "OK");
  EXPECT_EQ(*run("type"), "OK");
  EXPECT_EQ(input_.log(), (Log{"restore", "restore"}));
}

TEST_F(ComputerTest, ClicksMoveHoldTheirKeysAndCount) {
  LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 0.5});
  struct Case {
    const char* name;
    const char* input;
    Log sent;
  };
  const Case cases[] = {
      {"left_click",
       R"({"coordinate": [10, 20], "text": "shift"})",
       {"move 20,40", "press shift", "left click", "release shift"}},
      {"left_click",
       R"({"coordinate": [10, 20], "text": "+shift+"})",
       {"move 20,40", "press shift", "left click", "release shift"}},
      {"right_click",
       R"({"text": "ctrl+alt"})",
       {"press ctrl", "press alt", "right click", "release ctrl", "release alt"}},
      {"middle_click", R"({})", {"middle click"}},
      {"double_click", R"({"coordinate": [1, 1]})", {"move 2,2", "left click", "left click"}},
      {"triple_click", R"({})", {"left click", "left click", "left click"}},
      {"mouse_move", R"({"coordinate": [100.9, 0]})", {"move 201,0"}},
      {"left_mouse_down", R"({"coordinate": [5, 5]})", {"left press"}},
      {"left_mouse_up", R"({})", {"left release"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sent(c.name, c.input), c.sent) << c.name << c.input;
}

TEST_F(ComputerTest, CoordinateErrorsStopTheActionBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"left_click", R"({"coordinate": [1, 2]})",
       "take a screenshot first so coordinates have a reference"},
      {"mouse_move", R"({})", "coordinate missing"},
      {"mouse_move", R"(5)", "coordinate missing"},
      {"left_click", R"({"coordinate": null, "text": "shift"})", "coordinate missing"},
      {"scroll", R"({"coordinate": "1,2"})", "coordinate missing"},
      {"left_click_drag", R"({"coordinate": [1, 2]})", "coordinate missing"},
      {"left_click_drag", R"({"start_coordinate": [1, 2]})", "coordinate missing"},
      {"frobnicate", R"({})", "unknown action: frobnicate"},
      {"Key", R"({})", "unknown action: Key"},
  };
  for (const Case& c : cases) {
    input_.clear_log();
    EXPECT_EQ(run(c.name, c.input).error(), c.error) << c.name << c.input;
    EXPECT_EQ(input_.log(), (Log{"restore"})) << c.name << c.input;
    if (std::string(c.name) == "left_click") LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 1});
  }
  EXPECT_TRUE(sleeps().empty()) << "a failed action is answered without the pause";
}

TEST_F(ComputerTest, DragMovesInTwelvePausedStepsThenReleases) {
  LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 1});
  Log expected = {"move 0,0", "left press"};
  for (int k = 1; k <= 12; ++k) {
    expected.push_back("move " + std::to_string(10 * k) + "," + std::to_string(k));
  }
  expected.push_back("left release");
  EXPECT_EQ(sent("left_click_drag", R"({"start_coordinate": [0, 0], "coordinate": [120, 12]})"),
            expected);
  std::vector<double> pauses = sleeps();
  ASSERT_EQ(pauses.size(), 13u);  // twelve steps, then the settling pause
  for (int k = 0; k < 12; ++k) EXPECT_DOUBLE_EQ(pauses[k], 0.012);
}

TEST_F(ComputerTest, ScrollAmountsAndDirections) {
  LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 1});
  struct Case {
    const char* input;
    Log sent;
  };
  const Case cases[] = {
      {R"({})", {"scroll -360 vertical"}},
      {R"({"scroll_amount": 0})", {"scroll -120 vertical"}},
      {R"({"scroll_amount": 50})", {"scroll -3600 vertical"}},
      {R"({"scroll_amount": 2.5})", {"scroll -360 vertical"}},
      {R"({"scroll_direction": "UP"})", {"scroll -360 vertical"}},
      {R"({"scroll_direction": "up", "scroll_amount": 1})", {"scroll 120 vertical"}},
      {R"({"scroll_direction": "left"})", {"scroll -360 horizontal"}},
      {R"({"scroll_direction": "right", "coordinate": [3, 4]})",
       {"move 3,4", "scroll 360 horizontal"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sent("scroll", c.input), c.sent) << c.input;
}

TEST_F(ComputerTest, CursorPositionInScreenshotPixels) {
  EXPECT_EQ(run("cursor_position").error(), "take a screenshot first");
  LAST_SCREENSHOT.set(ScreenshotOrigin{-1920, 0, 0.5});
  input_.set_pointer({-1720, 100});
  EXPECT_EQ(*run("cursor_position"), "X=100, Y=50");
}

TEST_F(ComputerTest, AFailureHalfwayLeavesNoKeyDown) {
  LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 1});
  input_.fail_after(1);
  EXPECT_EQ(run("key", R"({"text": "ctrl+shift+t"})").error(),
            "simulating input failed: (blocked)");
  EXPECT_TRUE(input_.held().empty());
  EXPECT_EQ(input_.log(), (Log{"press ctrl", "release ctrl", "restore"}));

  input_.clear_log();
  input_.fail_after(3);  // the click itself fails, with Control and Shift down
  EXPECT_EQ(run("left_click", R"({"coordinate": [0, 0], "text": "ctrl+shift"})").error(),
            "simulating input failed: (blocked)");
  EXPECT_TRUE(input_.held().empty());
  EXPECT_EQ(input_.log(), (Log{"move 0,0", "press ctrl", "press shift", "release shift",
                               "release ctrl", "restore"}));
}

TEST_F(ComputerTest, AnInputActionIsAnsweredAfterItsReplyAndAPause) {
  EXPECT_EQ(*run("key", R"({"text": "a"})"), "OK");
  ASSERT_EQ(sleeps(), (std::vector<double>{0.25}));
  // The pause comes after the action was carried out, before the keyboard is restored.
  EXPECT_EQ(log_size_at_sleep_[0], 1u);
}

TEST_F(ComputerTest, HoldKeyKeepsTheKeysDownForTheCappedPause) {
  EXPECT_EQ(*run("hold_key", R"({"text": "shift", "duration": 60})"), "OK");
  EXPECT_EQ(input_.log(), (Log{"press shift", "release shift", "restore"}));
  ASSERT_EQ(sleeps(), (std::vector<double>{10}));
  EXPECT_EQ(held_at_sleep_[0], 1u);
  EXPECT_TRUE(input_.held().empty());

  input_.clear_log();
  EXPECT_EQ(*run("hold_key", R"({"duration": "5"})"), "OK");
  EXPECT_EQ(input_.log(), (Log{"press ' '", "release ' '", "restore"}));

  // A press that fails releases what it pressed and posts no release job.
  input_.clear_log();
  input_.fail_after(1);
  EXPECT_EQ(run("hold_key", R"({"text": "ctrl+alt"})").error(),
            "simulating input failed: (blocked)");
  EXPECT_EQ(input_.log(), (Log{"press ctrl", "release ctrl", "restore"}));
  EXPECT_TRUE(input_.held().empty());
}

TEST_F(ComputerTest, WaitIsCappedAndTakesOnlyNumbers) {
  struct Case {
    const char* input;
    double seconds;
  };
  const Case cases[] = {{R"({"duration": 100})", 30},
                        {R"({"duration": "5"})", 1},
                        {R"({"duration": 0})", 0},
                        {R"({"duration": -2})", 0},
                        {R"({})", 1},
                        {R"(null)", 1}};
  for (const Case& c : cases) {
    sleeps_.clear();
    EXPECT_EQ(*run("wait", c.input), "OK");
    EXPECT_EQ(sleeps(), (std::vector<double>{c.seconds})) << c.input;
  }
  EXPECT_EQ(input_.opened(), 0);
}

TEST_F(ComputerTest, AJobTheEventLoopDropsAnswersClosedChannel) {
  handle_ = std::make_shared<DroppingHandle>();
  EXPECT_EQ(run("key").error(), "receiving on a closed channel");
  EXPECT_EQ(run("hold_key").error(), "receiving on a closed channel");
}

TEST_F(ComputerTest, ScreenshotOfOneDisplay) {
  desktop_.add_display("HDMI-1", 0, 0, 1920, 1080);
  Result<Json> content = run("screenshot");
  ASSERT_TRUE(content.ok()) << content.error();
  ASSERT_EQ(content->size(), 1u);
  EXPECT_EQ(jpeg_size((*content)[0]), (std::pair<int, int>{1430, 804}));
  std::optional<ScreenshotOrigin> origin = LAST_SCREENSHOT.get();
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->origin_x, 0);
  EXPECT_NEAR(origin->scale, 0.744709, 1e-6);
}

TEST_F(ComputerTest, ScreenshotOfTwoDisplaysLeadsWithTheirList) {
  desktop_.add_display("DP-1", -1920, 0, 1920, 1080);
  desktop_.add_display("HDMI-1", 0, 0, 1920, 1080);
  desktop_.add_window(7, "Editor", "notes.txt", {100, 100, 800, 600});
  desktop_.foreground = 7;
  Result<Json> content = run("screenshot");
  ASSERT_TRUE(content.ok()) << content.error();
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ((*content)[0]["type"], "text");
  EXPECT_EQ((*content)[0]["text"],
            "2 screens side by side in one image: screen 1 (HDMI-1, focused) at x "
            "784\u20131568; screen 2 (DP-1) at x 0\u2013784. Use zoom for small text.");
  EXPECT_EQ(jpeg_size((*content)[1]), (std::pair<int, int>{1568, 441}));
  EXPECT_EQ(LAST_SCREENSHOT.get()->origin_x, -1920);

  // The pixel (100, 50) of this screenshot is the desktop point (−1920 + 100 / Q, 50 / Q).
  input_.clear_log();
  EXPECT_EQ(*run("mouse_move", R"({"coordinate": [100, 50]})"), "OK");
  EXPECT_EQ(input_.log()[0], "move -1676,122");
}

TEST_F(ComputerTest, AFailedScreenshotKeepsTheLastOne) {
  LAST_SCREENSHOT.set(ScreenshotOrigin{5, 6, 0.5});
  capture_error_ = "no display";
  EXPECT_EQ(run("screenshot").error(), "no display");
  capture_error_.reset();
  desktop_.add_display("DP-1", 0, 0, 100, 100).capture_fails = true;
  EXPECT_EQ(run("screenshot").error(), "no display");
  EXPECT_EQ(LAST_SCREENSHOT.get()->origin_x, 5);
}

TEST_F(ComputerTest, ZoomCropsAFreshCaptureAtFullResolution) {
  // Q is exactly 0.5 for this display.
  desktop_.add_display("DP-1", 0, 0, 3136, 1000);
  EXPECT_EQ(run("zoom", R"({"region": [0, 0, 10, 10]})").error(), "take a screenshot first");
  ASSERT_TRUE(run("screenshot").ok());
  ScreenshotOrigin before = *LAST_SCREENSHOT.get();

  struct Case {
    const char* input;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {R"({"region": [10, 10, 10, 10]})", {1, 1}},
      {R"({"region": [0, 0, 392, 98]})", {784, 196}},
      {R"({"region": [392, 98, 0, 0]})", {784, 196}},
      {R"({"region": [0, "a", 0, 392, 98]})", {784, 196}},
      {R"({"region": [0, 0, 1568, 500]})", {1568, 500}},
  };
  for (const Case& c : cases) {
    Result<Json> content = run("zoom", c.input);
    ASSERT_TRUE(content.ok()) << c.input << ": " << content.error();
    ASSERT_EQ(content->size(), 1u);
    EXPECT_EQ(jpeg_size((*content)[0]), c.size) << c.input;
  }
  EXPECT_EQ(LAST_SCREENSHOT.get()->scale, before.scale);

  struct Failure {
    const char* input;
    const char* error;
  };
  const Failure failures[] = {
      {R"({})", "region missing"},
      {R"({"region": "0,0,1,1"})", "region missing"},
      {R"(null)", "region missing"},
      {R"({"region": [1, 2, 3]})", "region must be [x0, y0, x1, y1]"},
      {R"({"region": [1, 2, 3, 4, 5]})", "region must be [x0, y0, x1, y1]"},
      {R"({"region": [-100, -100, -50, -50]})", "region is outside every screen"},
  };
  for (const Failure& f : failures) EXPECT_EQ(run("zoom", f.input).error(), f.error) << f.input;
}

}  // namespace
}  // namespace tolvy::input
