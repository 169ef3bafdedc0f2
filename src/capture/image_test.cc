#include "capture/image.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_folder.h"
#include "platform/fake_capture.h"

namespace tolvy::capture {
namespace {

using platform::solid_image;

TEST(ResizeTest, ScalesDownToTheWidthKeepingTheAspect) {
  struct Case {
    uint32_t w, h, max;
    uint32_t want_w, want_h;
  } cases[] = {
      {3840, 2160, 2560, 2560, 1440},
      {3840, 2160, 1568, 1568, 882},
      {3840, 2160, 1280, 1280, 720},
      {1024, 768, 1568, 1024, 768},
      {5000, 1, 2560, 2560, 1},
      {1568, 900, 1568, 1568, 900},
      // Ratios on which the packaged resizer's self-check aborted the process.
      {1920, 1080, 1568, 1568, 882},
      {3440, 1440, 2560, 2560, 1071},
  };
  for (const Case& c : cases) {
    RgbaImage out = resize_to_width(solid_image(c.w, c.h, 1, 2, 3), c.max);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << " to " << c.max;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " to " << c.max;
    EXPECT_EQ(out.pixels.size(), size_t(out.width) * out.height * 4);
    EXPECT_EQ(out.pixels[4], 1);  // a flat colour stays that colour
  }
}

TEST(ThumbnailTest, GreyWithRec709Weights) {
  struct Case {
    uint8_t r, g, b, grey;
  } cases[] = {
      {255, 255, 255, 255}, {0, 0, 0, 0},    {255, 0, 0, 54},
      {0, 255, 0, 182},     {0, 0, 255, 18}, {10, 200, 30, 147},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> thumb = thumbnail(solid_image(1280, 800, c.r, c.g, c.b));
    ASSERT_EQ(thumb.size(), 2304u);
    EXPECT_EQ(thumb.front(), c.grey) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(thumb.back(), c.grey);
  }
  // Small and oddly shaped images are stretched to the same size.
  EXPECT_EQ(thumbnail(solid_image(3, 500, 9, 9, 9)).size(), 2304u);
}

// The thumbnail is made in one pass over the capture, yet it is the grey image shrunk by the
// resizer's triangle filter, to within rounding: changes are told apart exactly as sharply.
TEST(ThumbnailTest, IsTheGreyImageShrunkByTheTriangleFilter) {
  for (auto [w, h] : {std::pair{1280u, 800u}, {1366u, 768u}, {1600u, 1000u}, {50u, 20u}}) {
    RgbaImage image = solid_image(w, h, 240, 240, 240);
    // Lines of "text", a dark panel and a gradient: detail at every scale.
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* pixel = &image.pixels[(size_t(y) * w + x) * 4];
        if (y % 17 < 9 && (x * 7 + y) % 13 < 5) pixel[0] = pixel[1] = pixel[2] = 20;
        if (x < w / 5) pixel[2] = uint8_t(y * 255 / h);
        if (x > w / 2 && y > h / 2) pixel[1] = 60;
      }
    }
    std::vector<uint8_t> want = resize_grey(grey_image(image), 64, 36).pixels;
    std::vector<uint8_t> got = thumbnail(image);
    ASSERT_EQ(got.size(), want.size());
    int most = 0;
    for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::abs(got[i] - want[i]));
    EXPECT_LE(most, 1) << w << "x" << h;
  }
}

TEST(EncodeTest, PngAndJpegDecodeToTheImage) {
  RgbaImage image = solid_image(300, 200, 40, 80, 120);
  std::vector<uint8_t> png = encode_png_width(image, 2560);
  ASSERT_GT(png.size(), 8u);
  std::optional<GreyImage> back = decode_grey(png);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 300u);
  EXPECT_EQ(back->height, 200u);

  std::optional<GreyImage> scaled = decode_grey(encode_png_width(image, 150));
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->width, 150u);
  EXPECT_EQ(scaled->height, 100u);

  std::vector<uint8_t> jpeg = encode_jpeg(image, 70);
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  ASSERT_TRUE(decode_grey(jpeg).has_value());
  EXPECT_EQ(decode_grey(jpeg)->width, 300u);

  EXPECT_TRUE(encode_jpeg(RgbaImage{}, 70).empty());
  EXPECT_TRUE(encode_png_width(RgbaImage{}, 2560).empty());
  EXPECT_FALSE(decode_grey({1, 2, 3}).has_value());
}

}  // namespace
}  // namespace tolvy::capture
