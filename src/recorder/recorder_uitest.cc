// The recorder on a real desktop: Xvfb with openbox, a painted root and an xterm that shows a
// known sentence.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "platform/virtual_desktop.h"
#include "recorder/recorder.h"
#include "shell/fake_shell.h"

namespace tolvy::recorder {
namespace {

namespace fs = std::filesystem;

// The system's recorder, without the waiting between ticks.
class NoSleepEnv : public RecorderEnv {
 public:
  void sleep(double) override {}
  double now() override { return system_->now(); }
  std::optional<platform::LastInput> last_input() override { return system_->last_input(); }
  platform::CaptureSource* capture_source() override { return system_->capture_source(); }
  void capture_failed() override { system_->capture_failed(); }
  std::string recognise(platform::RgbaImage image,
                        const std::vector<recognition::ScreenRegion>& regions) override {
    return system_->recognise(std::move(image), regions);
  }

 private:
  std::unique_ptr<RecorderEnv> system_ = system_recorder_env();
};

class RecorderDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = platform::VirtualDesktop::start({.window_manager = true});
    ASSERT_TRUE(started.ok()) << started.error();
    desktop_ = started->release();
    ASSERT_EQ(*desktop_->run({"xsetroot", "-solid", "#336699"}), 0);
    ASSERT_TRUE(desktop_
                    ->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-T", "Budget notes",
                             "-geometry", "70x10+80+80", "-e", "sh", "-c",
                             "printf '%s\\n' 'Remember the quarterly budget meeting'; sleep 600"})
                    .ok());
    auto source = platform::open_capture_source();
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(tolvy::testing::wait_until([&] {
      auto active = (*source)->foreground_window();
      auto windows = (*source)->windows();
      if (!active || !windows) return false;
      for (const auto& window : *windows) {
        if (window.id == *active && window.title == "Budget notes") return true;
      }
      return false;
    }));
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    auto store = store::MemoryStore::open(folder_);
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
  }
  std::string tick() {
    recorder_tick(env_, *handle_, *store_, state_, last_);
    return state_.status.get().text;
  }

  static inline platform::VirtualDesktop* desktop_ = nullptr;
  tolvy::testing::TempFolder temp_{"tolvy-recorder"};
  const fs::path folder_ = temp_.path();
  std::shared_ptr<store::MemoryStore> store_;
  RecorderState state_;
  LastFrames last_;
  NoSleepEnv env_;
  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
};

TEST_F(RecorderDesktopTest, StoresTheScreenOnceAndFindsItsText) {
  // The xterm may still be drawing its first line: tick until its text is in.
  ASSERT_TRUE(tolvy::testing::wait_until([&] {
    tick();
    return store_->search_frames("budget", 0, 1e12, std::nullopt, 10)->size() == 1;
  }));
  auto found = store_->search_frames("quarterly budget", 0, 1e12, std::nullopt, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].app, "XTerm");
  EXPECT_EQ((*found)[0].title, "Budget notes");

  int64_t frames = store_->stats().first;
  EXPECT_EQ(tick(), "Unchanged");
  EXPECT_EQ(store_->stats().first, frames);
}

TEST_F(RecorderDesktopTest, ExcludedApplicationIsNeverStored) {
  state_.excluded.set({"xterm"});
  EXPECT_EQ(tick(), "Unchanged");
  EXPECT_EQ(store_->stats().first, 0);
}

}  // namespace
}  // namespace tolvy::recorder
