#include "recognition/ocr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/testing/temp_folder.h"
#include "platform/fake_capture.h"
#include "recognition/snapshot.h"

extern "C" void GOMP_parallel(void (*)(void*), void*, unsigned, unsigned);
extern "C" void GOMP_parallel_sections(void (*)(void*), void*, unsigned, unsigned, unsigned);
extern "C" unsigned GOMP_sections_next();

namespace tolvy::recognition {
namespace {

using capture::decode_grey;
using platform::FakeCaptureSource;

// The engine's library finds the program's parallel regions before the OpenMP runtime's (they
// would cost a quarter more of every read), and they run each section once, nested ones too.
TEST(EngineThreadsTest, ParallelRegionsAreTheProgramsAndRunOnTheCallingThread) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "GOMP_parallel"), reinterpret_cast<void*>(&GOMP_parallel));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "GOMP_parallel_sections"),
            reinterpret_cast<void*>(&GOMP_parallel_sections));
  struct Seen {
    std::thread::id caller = std::this_thread::get_id();
    std::string order;
  } seen;
  GOMP_parallel_sections(
      [](void* data) {
        auto* seen = static_cast<Seen*>(data);
        for (unsigned section = GOMP_sections_next(); section != 0;
             section = GOMP_sections_next()) {
          seen->order += std::to_string(section);
          if (section == 2) {
            GOMP_parallel_sections(
                [](void* inner) {
                  for (unsigned k = GOMP_sections_next(); k != 0; k = GOMP_sections_next()) {
                    static_cast<Seen*>(inner)->order += char('a' + k - 1);
                  }
                },
                data, 0, 2, 0);
          }
          if (std::this_thread::get_id() != seen->caller) seen->order += '!';
        }
      },
      &seen, 0, 3, 0);
  EXPECT_EQ(seen.order, "12ab3");
}

TEST(SideBySideTest, AFailingPartEndsNothingButTheCallAfterAllHaveRun) {
  for (size_t failing : {0u, 2u}) {
    std::atomic<int> ran{0};
    auto work = [&](size_t i) {
      if (i == failing) throw std::runtime_error("part " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ran;
    };
    try {
      run_side_by_side(4, work);
      ADD_FAILURE() << "no exception for part " << failing;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "part " + std::to_string(failing));
    }
    EXPECT_EQ(ran, 3) << failing;
  }
}

TEST(EnginePoolTest, EnginesOfABurstGoAMinuteAfterTheLastKeepsItsOwn) {
  // The times idle engines of one list were given back, oldest first; how many of the oldest
  // are let go at `now`.
  struct Case {
    const char* what;
    std::vector<double> given_back;
    double now;
    size_t ended;
  } cases[] = {
      {"none idle", {}, 1000, 0},
      {"the only one stays however long it idles", {0}, 100000, 0},
      {"a burst just over", {100, 100.5, 101, 101.2}, 102, 0},
      {"a burst a minute ago: all but the last", {100, 100.5, 101, 101.2}, 161.2, 3},
      {"only those idle a minute", {0, 30, 50, 100}, 100, 2},
      {"just under a minute", {0, 30}, 59.9, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_engines_to_end(c.given_back, c.now), c.ended) << c.what;
  }
}

TEST(TextBoxesTest, WordsThenTheirLineAsFractions) {
  std::vector<RecognisedLine> lines = {
      {"w1 w2", {{"w1", 10, 20, 30, 10}, {"w2", 50, 22, 40, 12}}},
      {"", {}},
  };
  std::vector<TextBox> boxes = text_boxes(lines, 100, 100);
  ASSERT_EQ(boxes.size(), 3u);
  auto expect_box = [](const TextBox& box, const char* text, double x, double y, double w,
                       double h) {
    EXPECT_EQ(box.text, text);
    EXPECT_DOUBLE_EQ(box.x, x);
    EXPECT_DOUBLE_EQ(box.y, y);
    EXPECT_DOUBLE_EQ(box.w, w);
    EXPECT_DOUBLE_EQ(box.h, h);
  };
  expect_box(boxes[0], "w1", 0.1, 0.2, 0.3, 0.1);
  expect_box(boxes[1], "w2", 0.5, 0.22, 0.4, 0.12);
  expect_box(boxes[2], "w1 w2", 0.1, 0.2, 0.8, 0.14);
}

TEST(TextBoxesTest, ZeroSizesAndNaN) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero-sized image counts as 1 × 1; a NaN word keeps its NaN but leaves the union alone.
  std::vector<RecognisedLine> lines = {{"a b", {{"a", nan, 2, 3, 4}, {"b", 5, 6, 7, 8}}}};
  std::vector<TextBox> boxes = text_boxes(lines, 0, 0);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_TRUE(std::isnan(boxes[0].x));
  EXPECT_EQ(boxes[2].x, 5);
  EXPECT_EQ(boxes[2].y, 2);
  EXPECT_EQ(boxes[2].w, 7);
  EXPECT_EQ(boxes[2].h, 12);
  EXPECT_EQ(dump_json(text_box_json(boxes[0])), R"(["a",null,2.0,3.0,4.0])");

  // Words that span nothing give no line box.
  boxes = text_boxes({{"x", {{"x", 0, 0, 0, 0}}}}, 10, 10);
  EXPECT_EQ(boxes.size(), 1u);
}

TEST(SnapshotTaskTest, AtMostFourDisplaysWithJpegWidthByDisplayCount) {
  FakeCaptureSource source;
  for (int i = 0; i < 5; ++i) source.add_display("d" + std::to_string(i), i * 1600, 0, 1600, 100);
  auto snapshots = screen_snapshot_task(source);
  ASSERT_TRUE(snapshots.ok()) << snapshots.error();
  ASSERT_EQ(snapshots->size(), 4u);
  EXPECT_EQ(source.captures, 5);  // the fifth is captured and dropped
  for (const ScreenSnapshot& snapshot : *snapshots) {
    std::optional<GreyImage> jpeg = decode_grey([&] {
      auto bytes = decode_base64(snapshot.jpeg);
      return std::vector<uint8_t>(bytes->begin(), bytes->end());
    }());
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->width, 1280u);
    EXPECT_EQ(snapshot.text, "");  // a plain grey screen has no text
  }
  Json first = screen_snapshot_json((*snapshots)[0]);
  first["jpeg"] = "…";
  EXPECT_EQ(dump_json(first),
            R"({"screen":"d0","focused":false,"app":"","title":"","x":0,"y":0,"w":1600,"h":100,)"
            R"("text":"","jpeg":"…"})");

  auto boxes = ocr_text_boxes_task(source);
  ASSERT_TRUE(boxes.ok());
  EXPECT_EQ(boxes->size(), 4u);
  for (const auto& list : *boxes) EXPECT_TRUE(list.empty());

  source.displays.resize(1);
  source.displays[0].image = platform::solid_image(1024, 100, 200, 200, 200);
  snapshots = screen_snapshot_task(source);
  ASSERT_TRUE(snapshots.ok());
  auto bytes = decode_base64((*snapshots)[0].jpeg);
  EXPECT_EQ(decode_grey(std::vector<uint8_t>(bytes->begin(), bytes->end()))->width, 1024u);

  source.displays[0].capture_fails = true;
  EXPECT_EQ(screen_snapshot_task(source).error(), "no display");
  EXPECT_EQ(ocr_text_boxes_task(source).error(), "no display");
}

TEST(OcrPngTest, BytesThatAreNoImageGiveNoText) { EXPECT_EQ(ocr_png({1, 2, 3}), ""); }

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
}  // namespace tolvy::recognition
