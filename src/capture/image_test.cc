#include "capture/image.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_folder.h"
#include "capture/ocr.h"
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
  EXPECT_EQ(ocr_png({1, 2, 3}), "");
}

TEST(SplitBandsTest, CutsOnlyOnPlainRowsNearTheIdealPlace) {
  // A "page" of text rows with plain rows where given.
  auto page = [](uint32_t height, std::vector<uint32_t> plain) {
    GreyImage image{100, height, std::vector<uint8_t>(100 * size_t(height))};
    for (uint32_t y = 0; y < height; ++y) {
      bool blank = std::find(plain.begin(), plain.end(), y) != plain.end();
      for (uint32_t x = 0; x < 100; ++x) {
        // Plain rows still cross two window edges.
        uint8_t edge = (x == 0 || x == 99) ? 90 : 230;
        image.pixels[size_t(y) * 100 + x] = blank ? edge : ((x / 3 + y) % 2 ? 20 : 240);
      }
    }
    return image;
  };
  auto tops = [](const std::vector<Band>& bands, uint32_t height) {
    std::vector<uint32_t> out;
    uint32_t covered = 0;
    for (const Band& band : bands) {
      EXPECT_EQ(band.top, covered);
      covered += band.height;
      out.push_back(band.top);
    }
    EXPECT_EQ(covered, height);
    return out;
  };
  EXPECT_EQ(tops(split_bands(page(1000, {240, 510, 760}), 4), 1000),
            (std::vector<uint32_t>{0, 240, 510, 760}));
  EXPECT_EQ(tops(split_bands(page(1000, {}), 4), 1000), (std::vector<uint32_t>{0}));
  // 100 rows from the ideal 500 is too far: that cut is left out.
  EXPECT_EQ(tops(split_bands(page(1000, {250, 400, 750}), 4), 1000),
            (std::vector<uint32_t>{0, 250, 750}));
  EXPECT_EQ(tops(split_bands(page(300, {150}), 1), 300), (std::vector<uint32_t>{0}));
}

TEST(RecognitionLanguageTest, EveryInstalledUserLanguageInTheUsersOrder) {
  namespace fs = std::filesystem;
  tolvy::testing::TempFolder temp("tolvy-tessdata");
  const fs::path& folder = temp.path();
  for (const char* file : {"eng.traineddata", "isl.traineddata"}) std::ofstream(folder / file);
  setenv("TESSDATA_PREFIX", folder.c_str(), 1);
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* language;
    std::optional<std::string> want;
  } cases[] = {
      {"", "is_IS.UTF-8", "", "isl"},
      {"", "en_GB.UTF-8", "", "eng"},
      {"", "C.UTF-8", "is", "eng"},  // LANGUAGE counts only outside the C locale
      {"", "", "", "eng"},
      {"", "de_DE.UTF-8", "de:is:en", "isl+eng"},
      {"", "en_GB.UTF-8", "en:is", "eng+isl"},
      {"", "is_IS.UTF-8", "is:en_GB:en_US", "isl+eng"},  // each language once
      {"is_IS.UTF-8", "en_US.UTF-8", "", "isl"},
      {"", "fr_FR.UTF-8", "", std::nullopt},
  };
  for (const Case& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    setenv("LANG", c.lang, 1);
    setenv("LANGUAGE", c.language, 1);
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(recognition_languages(), c.want) << c.lang << " / " << c.language;
  }
  unsetenv("TESSDATA_PREFIX");
  unsetenv("LC_ALL");
  unsetenv("LANG");
  unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace tolvy::capture
