// The executor driving a real desktop: Xvfb with openbox and a GTK window that reports what it
// receives. The event loop is a stand-in thread; capture and input are the real ones.
#include <gtest/gtest.h>

#include "input/computer.h"
#include "platform/sample_desktop.h"
#include "shell/fake_shell.h"

namespace tolvy::input {
namespace {

class ComputerDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = platform::SampleDesktop::start({});
    ASSERT_TRUE(started.ok()) << started.error();
    sample_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sample_, nullptr);
    ASSERT_TRUE(run("screenshot").ok());
  }

  Result<Json> run(const std::string& name, const Json& input = Json::object()) {
    return run_computer_action(name, input, env_);
  }
  void ok(const std::string& name, const Json& input) {
    Result<Json> result = run(name, input);
    ASSERT_TRUE(result.ok()) << name << " " << input.dump() << ": " << result.error();
    EXPECT_EQ(*result, "OK");
  }
  // A desktop point in the pixels of the last screenshot.
  static Json pixel(int64_t x, int64_t y) {
    ScreenshotOrigin origin = *LAST_SCREENSHOT.get();
    return Json::array(
        {(x - origin.origin_x) * origin.scale, (y - origin.origin_y) * origin.scale});
  }
  static Json centre(platform::Bounds bounds) {
    return pixel(bounds.x + bounds.w / 2, bounds.y + bounds.h / 2);
  }
  static bool saw(const std::string& line) {
    return sample_->wait_for_line([&](const std::string& l) { return l == line; }).has_value();
  }

  static inline platform::SampleDesktop* sample_ = nullptr;
  std::shared_ptr<shell::FakeAppHandle> loop_ = std::make_shared<shell::FakeAppHandle>();
  ComputerEnv env_ = ComputerEnv::system([this] { return loop_; });
};

TEST_F(ComputerDesktopTest, ClickTypeAndClearAnEntry) {
  ok("left_click", {{"coordinate", centre(sample_->entry())}});
  ASSERT_TRUE(saw("click"));
  // Characters the US layout lacks are typed on spare keys.
  ok("type", {{"text", "Grüße 42 ~ æ"}});
  EXPECT_TRUE(saw("text Grüße 42 ~ æ")) << sample_->last_line("text ").value_or("(nothing)");
  ok("key", {{"text", "ctrl+a"}});
  ok("key", {{"text", "BackSpace"}});
  EXPECT_TRUE(saw("text ")) << sample_->last_line("text ").value_or("(nothing)");
  EXPECT_EQ(sample_->last_line("text "), "");
}

TEST_F(ComputerDesktopTest, PointerRoundTripsThroughTheScreenshot) {
  ok("mouse_move", {{"coordinate", {200, 150}}});
  Result<Json> position = run("cursor_position");
  ASSERT_TRUE(position.ok()) << position.error();
  EXPECT_EQ(*position, "X=200, Y=150");
}

TEST_F(ComputerDesktopTest, ScrollReachesTheView) {
  ok("scroll", {{"coordinate", centre(sample_->list())}, {"scroll_amount", 5}});
  EXPECT_TRUE(sample_->wait_for_line([](const std::string& line) {
    return line.rfind("scroll ", 0) == 0 && std::stod(line.substr(7)) > 0;
  }));
}

}  // namespace
}  // namespace tolvy::input
