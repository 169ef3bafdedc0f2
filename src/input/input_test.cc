// The arithmetic and the reading of the executor: key names, input keys, coordinates, the
// composite screenshot's layout and the crop of a zoom.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/computer.h"
#include "input/internal/actions.h"
#include "input/internal/keys.h"
#include "input/internal/screenshot.h"
#include "input/internal/values.h"
#include "platform/fake_capture.h"
#include "platform/fake_input.h"

namespace tolvy::input {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

std::string key_text(std::string_view name) { return platform::describe_key(key_from_name(name)); }

TEST(KeyNames, NamesCombinationsAndTheFirstCharacterRule) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"ctrl", "ctrl"},
      {"Control", "ctrl"},
      {"OPTION", "alt"},
      {"super", "meta"},
      {"cmd", "meta"},
      {"kp_enter", "return"},
      {"Esc", "escape"},
      {"page_down", "pagedown"},
      {"pagedown", "pagedown"},
      {"next", "pagedown"},
      {"prior", "pageup"},
      {"F12", "f12"},
      {"f13", "'f'"},
      {"pause", "'p'"},
      {"A", "'a'"},
      {"", "' '"},
      {" c", "' '"},
      {"c ", "'c'"},
      {"\t", "tab"},
      {"\n", "return"},
      {"Äpfel", "'ä'"},
      {"\u0130x", "'i'"},
      {"\U0001F600", "'\U0001F600'"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_text(c.name), c.key) << c.name;
}

TEST(KeyNames, CombinationsSplitAtEveryPlusWithoutTrimming) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_combination("ctrl+shift+t"), (Pieces{"ctrl", "shift", "t"}));
  EXPECT_EQ(split_combination("ctrl+"), (Pieces{"ctrl", ""}));
  EXPECT_EQ(split_combination(""), (Pieces{""}));
  EXPECT_EQ(split_combination("ctrl + c"), (Pieces{"ctrl ", " c"}));
  EXPECT_EQ(split_combination("+shift+"), (Pieces{"", "shift", ""}));
}

TEST(InputKeys, IntegersClampAndFallBackOnEveryOtherValue) {
  struct Case {
    const char* input;
    int64_t repeat;
  };
  const Case cases[] = {
      {R"({"repeat": 3})", 3},
      {R"({"repeat": 500})", 100},
      {R"({"repeat": 0})", 1},
      {R"({"repeat": -4})", 1},
      {R"({"repeat": 2.5})", 1},
      {R"({"repeat": 2.0})", 1},
      {R"({"repeat": 1e2})", 1},
      {R"({"repeat": 9223372036854775807})", 100},
      {R"({"repeat": 9223372036854775808})", 1},
      {R"({"repeat": -9223372036854775809})", 1},
      {R"({"repeat": "5"})", 1},
      {R"({"repeat": true})", 1},
      {R"({"repeat": null})", 1},
      {R"({})", 1},
      {R"(null)", 1},
      {R"([3])", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_integer(Json::parse(c.input), "repeat", 1, 1, 100), c.repeat) << c.input;
  }
}

TEST(InputKeys, DurationsAreCappedAndNeverNegative) {
  struct Case {
    const char* input;
    double seconds;
  };
  const Case cases[] = {
      {R"({"duration": 100})", 30},
      {R"({"duration": "5"})", 1},
      {R"({"duration": 0})", 0},
      {R"({"duration": -3})", 0},
      {R"({"duration": 2.5})", 2.5},
      {R"({})", 1},
      {R"("text")", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_duration(Json::parse(c.input), 30), c.seconds) << c.input;
  }
  EXPECT_EQ(input_text(Json::parse(R"({"text": 5})")), std::nullopt);
  EXPECT_EQ(input_text(Json::parse(R"({"text": "a"})")), "a");
}

TEST(Coordinates, TruncationAndSumsSaturate) {
  EXPECT_EQ(truncate_i32(2.7), 2);
  EXPECT_EQ(truncate_i32(-2.7), -2);
  EXPECT_EQ(truncate_i32(std::nan("")), 0);
  EXPECT_EQ(truncate_i32(1e12), kMax);
  EXPECT_EQ(truncate_i32(-1e12), kMin);
  EXPECT_EQ(saturate_i32(int64_t{kMax} + 5), kMax);
  EXPECT_EQ(saturate_i32(int64_t{kMin} - 5), kMin);
}

class MapCoordinate : public ::testing::Test {
 protected:
  void TearDown() override { LAST_SCREENSHOT.set(std::nullopt); }
  static Result<Point> map(const char* json) { return map_coordinate(Json::parse(json)); }
};

TEST_F(MapCoordinate, UndoesTheCompositionAndSaturates) {
  EXPECT_EQ(map("[100, 50]").error(), "take a screenshot first so coordinates have a reference");
  LAST_SCREENSHOT.set(ScreenshotOrigin{-1920, 0, 0.5});
  struct Case {
    const char* value;
    Point point;
  };
  const Case cases[] = {
      {"[100, 50]", {-1720, 100}}, {"[100]", {-1720, 0}},          {"[]", {-1920, 0}},
      {"[\"a\", 4]", {-1920, 8}},  {"[1.9, 3.9, 99]", {-1917, 7}}, {"[-100, -50]", {-2120, -100}},
  };
  for (const Case& c : cases) {
    Result<Point> point = map(c.value);
    ASSERT_TRUE(point.ok()) << c.value;
    EXPECT_EQ(*point, c.point) << c.value;
  }
  for (const char* value : {"\"12\"", "null", "{\"x\": 1}", "7"}) {
    EXPECT_EQ(map(value).error(), "coordinate missing") << value;
  }

  LAST_SCREENSHOT.set(ScreenshotOrigin{kMax - 10, kMin + 10, 1.0});
  EXPECT_EQ(*map("[5000, -5000]"), (Point{kMax, kMin}));
  LAST_SCREENSHOT.set(ScreenshotOrigin{0, 0, 1e-9});
  EXPECT_EQ(*map("[5, -5]"), (Point{kMax, kMin}));
}

TEST(Drag, TwelveStepsLandOnTheEnd) {
  std::vector<Point> points = drag_points({0, 0}, {120, 12});
  ASSERT_EQ(points.size(), 12u);
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(points[k - 1], (Point{10 * k, k}));
  // Toward zero on the way back, and no overflow across the whole range.
  EXPECT_EQ(drag_points({0, 0}, {-7, 0})[0], (Point{0, 0}));
  EXPECT_EQ(drag_points({0, 0}, {-7, 0})[1], (Point{-1, 0}));
  EXPECT_EQ(drag_points({kMin, kMax}, {kMax, kMin}).back(), (Point{kMax, kMin}));
}

TEST(Scroll, DirectionsAndUnits) {
  using platform::Axis;
  EXPECT_EQ(scroll_wheel("down", 3), (Wheel{-360, Axis::kVertical}));
  EXPECT_EQ(scroll_wheel("up", 3), (Wheel{360, Axis::kVertical}));
  EXPECT_EQ(scroll_wheel("left", 1), (Wheel{-120, Axis::kHorizontal}));
  EXPECT_EQ(scroll_wheel("right", 30), (Wheel{3600, Axis::kHorizontal}));
  EXPECT_EQ(scroll_wheel("UP", 3), (Wheel{-360, Axis::kVertical}));
  EXPECT_EQ(scroll_wheel("", 3), (Wheel{-360, Axis::kVertical}));
}

TEST(ScreenshotLayout, QFactorAndCanvasForOneTwoAndThreeDisplays) {
  struct Case {
    std::vector<Bounds> displays;
    double q;
    uint32_t width, height;
    std::vector<int64_t> place_x;
  };
  const Case cases[] = {
      {{{0, 0, 1920, 1080}}, std::sqrt(1150000.0 / (1920 * 1080)), 1430, 804, {0}},
      {{{0, 0, 1280, 720}}, 1, 1280, 720, {0}},
      {{{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 1568.0 / 3840, 1568, 441, {784, 0}},
      {{{1920, 0, 1920, 1080}, {-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}},
       1568.0 / 5120,
       1568,
       331,
       {980, 0, 392}},
      // Two portrait displays, one above the other: the longer side is the height.
      {{{0, -1920, 1080, 1920}, {0, 0, 1080, 1920}}, 1568.0 / 3840, 441, 1568, {0, 0}},
  };
  for (const Case& c : cases) {
    ScreenshotLayout layout = layout_screenshot(c.displays);
    EXPECT_DOUBLE_EQ(layout.q, c.q);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    ASSERT_EQ(layout.places.size(), c.place_x.size());
    for (size_t i = 0; i < c.place_x.size(); ++i) EXPECT_EQ(layout.places[i].x, c.place_x[i]);
  }
  ScreenshotLayout left = layout_screenshot({{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}});
  EXPECT_EQ(left.min_x, -1920);
}

TEST(ScreenshotLayout, ExtremeDesktopsStayInRange) {
  ScreenshotLayout huge = layout_screenshot({{kMin, 0, 100, 100}, {kMax - 10, 0, 1000, 100}});
  EXPECT_EQ(huge.min_x, kMin);
  EXPECT_LE(huge.width, 1568u);
  EXPECT_GE(huge.height, 1u);
  ScreenshotLayout empty = layout_screenshot({{5, 5, 0, 0}});
  EXPECT_EQ(empty.width, 1u);
  EXPECT_EQ(empty.height, 1u);
}

TEST(ScreenshotText, ListsTheDisplaysInCaptureOrder) {
  std::vector<capture::ScreenCapture> captures(2);
  captures[0].name = "HDMI-1";
  captures[0].x = 1920;
  captures[0].w = 1920;
  captures[0].h = 1080;
  captures[0].focused = true;
  captures[1].name = "DP-1";
  captures[1].w = 1920;
  captures[1].h = 1080;
  ScreenshotLayout layout = layout_screenshot({{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}});
  EXPECT_EQ(screenshot_text(layout, captures),
            "2 screens side by side in one image: screen 1 (HDMI-1, focused) at x "
            "784\u20131568; screen 2 (DP-1) at x 0\u2013784. Use zoom for small text.");
}

TEST(ScreenshotCompose, DisplaysKeepTheirPlacesAndGapsTheCanvasColour) {
  std::vector<capture::ScreenCapture> captures(3);
  captures[0].image = platform::solid_image(100, 100, 50, 50, 50);
  captures[0].w = captures[0].h = 100;
  captures[1].image = platform::solid_image(100, 50, 200, 200, 200);
  captures[1].x = 200;
  captures[1].w = 100;
  captures[1].h = 50;
  // Fully transparent pixels leave what lies below.
  captures[2].image = platform::solid_image(10, 10, 255, 255, 255);
  for (size_t i = 3; i < captures[2].image.pixels.size(); i += 4) captures[2].image.pixels[i] = 0;
  captures[2].x = 120;
  captures[2].w = captures[2].h = 10;
  std::vector<Bounds> rects;
  for (const auto& c : captures) rects.push_back({c.x, c.y, c.w, c.h});
  ScreenshotLayout layout = layout_screenshot(rects);
  ASSERT_EQ(layout.q, 1);
  RgbaImage canvas = compose_screenshot(layout, captures);
  ASSERT_EQ(canvas.width, 300u);
  ASSERT_EQ(canvas.height, 100u);
  auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &canvas.pixels[(size_t(y) * canvas.width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(50, 50), (std::vector<int>{50, 50, 50, 255}));
  EXPECT_EQ(pixel(250, 25), (std::vector<int>{200, 200, 200, 255}));
  EXPECT_EQ(pixel(250, 75), (std::vector<int>{0x14, 0x14, 0x16, 255}));
  EXPECT_EQ(pixel(150, 50), (std::vector<int>{0x14, 0x14, 0x16, 255}));
  EXPECT_EQ(pixel(125, 5), (std::vector<int>{0x14, 0x14, 0x16, 255}));
}

TEST(ZoomCrop, InsideAcrossAnEdgeReversedAndOutside) {
  // A plain display and, to its right, a display whose image has twice its pixels.
  std::vector<ZoomDisplay> displays = {
      {{0, 0, 1920, 1080}, 1920, 1080, 1.0},
      {{1920, 0, 1920, 1080}, 3840, 2160, 2.0},
      {{4000, 0, 100, 1000}, 100, 1000, 1.0},
  };
  ScreenshotOrigin origin{0, 0, 0.5};
  struct Case {
    Region region;
    Crop crop;
  };
  const Case cases[] = {
      {{100, 100, 300, 200}, {0, 200, 200, 400, 200}},
      {{300, 200, 100, 100}, {0, 200, 200, 400, 200}},  // corners reversed
      {{10, 10, 10, 10}, {0, 20, 20, 1, 1}},
      // The centre is on the right display: only its part is shown.
      {{900, 0, 1100, 100}, {1, 0, 0, 560, 400}},
      // Past the image's edges the crop is clipped to it.
      {{2030, 0, 2060, 600}, {2, 60, 0, 40, 1000}},
  };
  for (const Case& c : cases) {
    Result<Crop> crop = zoom_crop(c.region, origin, displays);
    ASSERT_TRUE(crop.ok()) << c.region[0] << "," << c.region[1];
    EXPECT_EQ(crop->display, c.crop.display);
    EXPECT_EQ(crop->x, c.crop.x);
    EXPECT_EQ(crop->y, c.crop.y);
    EXPECT_EQ(crop->w, c.crop.w);
    EXPECT_EQ(crop->h, c.crop.h);
  }
  // Centres in the gap between displays, above and left of everything.
  for (const Region& region :
       {Region{1940, 0, 1960, 10}, Region{0, -100, 10, -50}, Region{-30, 0, -10, 10}}) {
    EXPECT_EQ(zoom_crop(region, origin, displays).error(), "region is outside every screen");
  }
}

TEST(ZoomSize, LargeCropsFitIntoTheLongerSide) {
  EXPECT_EQ(zoom_size(1000, 800), (Size{1000, 800}));
  EXPECT_EQ(zoom_size(1568, 1568), (Size{1568, 1568}));
  EXPECT_EQ(zoom_size(3840, 2160), (Size{1568, 882}));
  EXPECT_EQ(zoom_size(3136, 101), (Size{1552, 50}));
  EXPECT_EQ(zoom_size(100, 4000), (Size{39, 1560}));
}

}  // namespace
}  // namespace tolvy::input
