// Capture and recognition of a real desktop: Xvfb with openbox, a painted root and an xterm that
// shows a known sentence.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/wait.h"
#include "capture/capture.h"
#include "capture/image.h"
#include "platform/virtual_desktop.h"
#include "recognition/snapshot.h"

namespace tolvy::recognition {
namespace {

using capture::capture_screens;
using capture::decode_grey;
using capture::focused_window_info;
using capture::FocusedWindow;
using capture::read_desktop;

constexpr const char* kSentence = "Remember the quarterly budget meeting on Thursday";

// Lower case with runs of white space as one space, for comparing recognised text.
std::string simplified(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = platform::VirtualDesktop::start({.window_manager = true});
    ASSERT_TRUE(started.ok()) << started.error();
    desktop_ = started->release();
    ASSERT_EQ(*desktop_->run({"xsetroot", "-solid", "#336699"}), 0);
    std::string script = std::string("printf '%s\\n' '") + kSentence + "'; sleep 600";
    ASSERT_TRUE(
        desktop_
            ->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-T", "Quarterly report",
                     "-geometry", "70x10+80+80", "-e", "sh", "-c", script})
            .ok());
    auto source = platform::open_capture_source();
    ASSERT_TRUE(source.ok());
    // Mapped, focused and drawn.
    ASSERT_TRUE(tolvy::testing::wait_until([&] {
      FocusedWindow focused = focused_window_info(read_desktop(**source));
      return focused.present && focused.title == "Quarterly report";
    }));
    ASSERT_TRUE(tolvy::testing::wait_until([&] {
      auto captures = capture_screens(**source, read_desktop(**source),
                                      focused_window_info(read_desktop(**source)));
      return captures &&
             simplified(recognise_text((*captures)[0].image)).find("budget") != std::string::npos;
    }));
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(desktop_, nullptr); }

  static inline platform::VirtualDesktop* desktop_ = nullptr;
};

TEST_F(ScreenTest, SnapshotShowsTheWindowAndItsText) {
  Result<Json> answer = screen_snapshot_task();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  const Json& snapshot = (*answer)[0];
  EXPECT_EQ(snapshot["screen"], "screen");
  EXPECT_EQ(snapshot["focused"], true);
  EXPECT_EQ(snapshot["app"], "XTerm");
  EXPECT_EQ(snapshot["title"], "Quarterly report");
  EXPECT_EQ(snapshot["x"], 0);
  EXPECT_EQ(snapshot["w"], 1280);
  EXPECT_EQ(snapshot["h"], 800);
  EXPECT_NE(simplified(snapshot["text"].get<std::string>()).find(simplified(kSentence)),
            std::string::npos)
      << snapshot["text"];
  auto jpeg = decode_base64(snapshot["jpeg"].get<std::string>());
  ASSERT_TRUE(jpeg.ok());
  auto decoded = decode_grey(std::vector<uint8_t>(jpeg->begin(), jpeg->end()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 1280u);
  EXPECT_EQ(decoded->height, 800u);
}

TEST_F(ScreenTest, TextBoxesLieOnTheWindow) {
  Result<Json> answer = ocr_text_boxes_task();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  bool found = false;
  for (const Json& box : (*answer)[0]) {
    ASSERT_EQ(box.size(), 5u);
    if (simplified(box[0].get<std::string>()) != "budget") continue;
    found = true;
    // The xterm sits at (80, 80) of a 1280 × 800 screen, its text in the top rows.
    double x = box[1].get<double>(), y = box[2].get<double>();
    EXPECT_GT(x, 80.0 / 1280);
    EXPECT_LT(x, 0.8);
    EXPECT_GT(y, 80.0 / 800);
    EXPECT_LT(y, 0.4);
    EXPECT_GT(box[3].get<double>(), 0);
    EXPECT_GT(box[4].get<double>(), 0);
  }
  EXPECT_TRUE(found) << (*answer)[0];
}

}  // namespace
}  // namespace tolvy::recognition
