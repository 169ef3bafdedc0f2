// The control banner and the guidance pointer through the dispatcher, against the in-memory
// shell: addresses, places, the window settings, and what opens, moves and closes.
#include "lib/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/command_testing.h"
#include "lib/setup.h"

namespace tolvy {
namespace {

TEST(BannerAddress, EveryByteIsWrittenInUpperCaseHex) {
  EXPECT_EQ(banner_address(""), "index.html#overlay=");
  EXPECT_EQ(banner_address("A b"), "index.html#overlay=%41%20%62");
  EXPECT_EQ(banner_address("é"), "index.html#overlay=%C3%A9");
  EXPECT_EQ(banner_address("#&%"), "index.html#overlay=%23%26%25");
  std::string long_text(5000, 'x');
  EXPECT_EQ(banner_address(long_text).size(), std::string("index.html#overlay=").size() + 15000);
}

TEST(WindowPlaces, BannerCentredAndPointerTipOnThePoint) {
  auto display = [](int32_t x, int32_t y, uint32_t width, double scale) {
    shell::Monitor m;
    m.position = {x, y};
    m.size = {width, 1080};
    m.scale_factor = scale;
    return m;
  };
  EXPECT_EQ(banner_position(display(0, 0, 2560, 2.0)), (std::pair<double, double>{400, 34}));
  EXPECT_EQ(banner_position(display(0, 0, 1920, 1.0)), (std::pair<double, double>{720, 34}));
  EXPECT_EQ(banner_position(display(0, 0, 1366, 1.0)), (std::pair<double, double>{443, 34}));
  // A primary display to the right of another, or below it.
  EXPECT_EQ(banner_position(display(1920, 0, 1920, 1.0)), (std::pair<double, double>{2640, 34}));
  EXPECT_EQ(banner_position(display(3840, 200, 2560, 2.0)), (std::pair<double, double>{2320, 134}));

  struct Case {
    double x, y, scale;
    shell::PhysicalPosition at;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1000, 500, 1.5, {940, 440}},    {1000, 500, 1.0, {960, 460}},
      {10.9, -5.9, 1.0, {-29, -45}},  // toward zero
      {-1920.5, 0, 1.0, {-1960, -40}}, {1e12, -1e12, 1.0, {INT32_MAX, INT32_MIN}},
      {kNaN, 500, 1.0, {0, 460}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pointer_position(c.x, c.y, c.scale), c.at) << c.x << "," << c.y << " at " << c.scale;
  }
}

class OverlayTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    handle_->on_window_event = on_main_window_event;
    shell::Monitor primary;
    primary.size = {1920, 1080};
    primary.work_size = {1920, 1040};
    handle_->primary = primary;
  }
};

TEST_F(OverlayTest, TheBannerOpensOnceForEachTextAndNullOnlyCloses) {
  // Nothing open, nothing asked: nothing happens.
  EXPECT_EQ(call_waiting("overlay", Json{{"text", nullptr}}).value(), Json());
  EXPECT_EQ(call_waiting("overlay", Json::object()).value(), Json());
  EXPECT_TRUE(handle_->created.empty());

  ASSERT_TRUE(call_waiting("overlay", Json{{"text", "Tolvy is using the mouse"}}).ok());
  auto banner = handle_->fake_window("overlay");
  ASSERT_NE(banner, nullptr);
  const shell::WindowSettings& s = banner->settings;
  EXPECT_EQ(s.url, banner_address("Tolvy is using the mouse"));
  EXPECT_EQ(s.title, "Tolvy");
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(480.0, 46.0));
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.resizable);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_FALSE(s.focus);
  EXPECT_TRUE(s.visible_on_all_workspaces);
  EXPECT_FALSE(s.transparent);
  EXPECT_TRUE(s.shadow);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(banner->menu_removed);
  EXPECT_EQ(banner->logical_position, (std::pair<double, double>{720, 34}));

  // A new text is a new window.
  ASSERT_TRUE(call_waiting("overlay", Json{{"text", ""}}).ok());
  EXPECT_TRUE(banner->destroyed);
  auto second = handle_->fake_window("overlay");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->settings.url, "index.html#overlay=");

  EXPECT_EQ(call_waiting("overlay", Json{{"text", nullptr}}).value(), Json());
  EXPECT_EQ(handle_->get_window("overlay"), nullptr);
  EXPECT_EQ(handle_->created.size(), 2u);
}

TEST_F(OverlayTest, ABadTextIsRefusedAndTheOpenBannerStays) {
  ASSERT_TRUE(call_waiting("overlay", Json{{"text", "busy"}}).ok());
  Result<Json> refused = call_waiting("overlay", Json{{"text", 7}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "invalid args `text` for command `overlay`: invalid type: integer `7`, expected a "
            "string");
  ASSERT_NE(handle_->fake_window("overlay"), nullptr);
  EXPECT_FALSE(handle_->fake_window("overlay")->destroyed);
}

TEST_F(OverlayTest, WithoutAPrimaryDisplayTheBannerStaysWhereTheSystemPutIt) {
  handle_->primary.reset();
  ASSERT_TRUE(call_waiting("overlay", Json{{"text", "x"}}).ok());
  EXPECT_FALSE(handle_->fake_window("overlay")->logical_position.has_value());
}

TEST_F(OverlayTest, AFailedWindowRejectsWithTheShellsText) {
  handle_->window_creation_error = "no display";
  Result<Json> banner = call_waiting("overlay", Json{{"text", "x"}});
  ASSERT_FALSE(banner.ok());
  EXPECT_EQ(banner.error(), "no display");
  Result<Json> pointer = call_waiting("pointer", Json{{"x", 1}, {"y", 2}});
  ASSERT_FALSE(pointer.ok());
  EXPECT_EQ(pointer.error(), "no display");
}

TEST_F(OverlayTest, ThePointerIsMadeOnceMovedAfterwardsAndClosedByHide) {
  ASSERT_TRUE(call_waiting("pointer", Json{{"x", 100}, {"y", 200}}).ok());
  auto pointer = handle_->fake_window("pointer");
  ASSERT_NE(pointer, nullptr);
  const shell::WindowSettings& s = pointer->settings;
  EXPECT_EQ(s.url, "index.html#pointer");
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(120.0, 120.0));
  EXPECT_TRUE(s.transparent);
  EXPECT_FALSE(s.shadow);
  EXPECT_FALSE(s.focus);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(pointer->ignores_cursor);
  EXPECT_EQ(pointer->position, (shell::PhysicalPosition{60, 160}));

  // On a display of scale 1.5 the corner lies 60 physical pixels off the point.
  pointer->scale = 1.5;
  pointer->visible = false;
  ASSERT_TRUE(call_waiting("pointer", Json{{"x", 1000}, {"y", 500.5}}).ok());
  EXPECT_EQ(handle_->fake_window("pointer"), pointer);
  EXPECT_EQ(pointer->position, (shell::PhysicalPosition{940, 440}));
  EXPECT_TRUE(pointer->visible);
  EXPECT_EQ(pointer->ignore_cursor_calls, 2);  // set again at every call
  EXPECT_EQ(handle_->created.size(), 1u);

  EXPECT_EQ(call_waiting("pointer_hide", Json::object()).value(), Json());
  EXPECT_TRUE(pointer->destroyed);
  EXPECT_EQ(call_waiting("pointer_hide", Json::object()).value(), Json());
  ASSERT_TRUE(call_waiting("pointer", Json{{"x", 0}, {"y", 0}}).ok());
  EXPECT_NE(handle_->fake_window("pointer"), pointer);
  EXPECT_EQ(handle_->created.size(), 2u);
}

TEST_F(OverlayTest, ThePointerNeedsBothNumbers) {
  struct Case {
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"y", 1}},
       "invalid args `x` for command `pointer`: command pointer missing required key x"},
      {Json{{"x", 1}, {"y", "2"}},
       "invalid args `y` for command `pointer`: invalid type: string \"2\", expected f64"},
      {Json{{"x", nullptr}, {"y", 2}},
       "invalid args `x` for command `pointer`: invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    Result<Json> answer = call_waiting("pointer", c.args);
    ASSERT_FALSE(answer.ok()) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(handle_->created.empty());
}

TEST_F(OverlayTest, TheWindowWorkRunsOnTheEventLoop) {
  bool on_loop = false;
  handle_->on_window_event = [&](shell::Window&, shell::WindowEvent&) {
    on_loop = handle_->on_loop_thread();
  };
  ASSERT_TRUE(call_waiting("pointer", Json{{"x", 1}, {"y", 1}}).ok());
  ASSERT_TRUE(call_waiting("pointer_hide", Json::object()).ok());
  EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace tolvy
