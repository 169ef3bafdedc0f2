#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/testing/temp_folder.h"
#include "platform/fake_capture.h"
#include "recorder/internal/tick.h"
#include "shell/fake_shell.h"

namespace tolvy::recorder {
namespace {

namespace fs = std::filesystem;
using platform::FakeCaptureSource;

TEST(RecorderPiecesTest, SleepNeverBelowTwoSeconds) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double interval, sleep;
  } cases[] = {{0.5, 2.0}, {8, 8}, {2.5, 2.5}, {nan, 2.0}, {-3, 2.0}, {inf, 86400}, {1e300, 86400}};
  for (const Case& c : cases) EXPECT_EQ(sleep_seconds(c.interval), c.sleep) << c.interval;
}

TEST(RecorderPiecesTest, IdleTimeAcrossTheCounterWrap) {
  struct Case {
    uint32_t now, input;
    double idle;
  } cases[] = {
      {300000, 0, 300.0},
      {300001, 0, 300.001},
      {5000, 0xFFFFFFFFu - 999, 6.0},     // the counter wrapped since the input
      {10, 0xFFFFFFFFu - 299989, 300.0},  // exactly 300 s across the wrap
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(idle_seconds({c.now, c.input}), c.idle) << c.now << " " << c.input;
  }
  EXPECT_FALSE(idle_seconds({300000, 0}) > kIdleSeconds);
  EXPECT_TRUE(idle_seconds({300001, 0}) > kIdleSeconds);
}

TEST(RecorderPiecesTest, LeftOutApplications) {
  std::vector<std::string> excluded = {"1Password", "Bitwarden", "Þjónn"};
  struct Case {
    const char* app;
    bool left_out;
  } cases[] = {
      {"tolvy", true},
      {"TOLVY", true},
      {"Tolvy Helper", false},
      {"bitwarden", true},
      {"BITWARDEN", true},
      {"Bitwarden Helper", false},
      {"My 1Password", false},
      {"Þjónn", true},
      {"þjónn", false},  // only ASCII case folds
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_left_out(c.app, excluded), c.left_out) << c.app;
}

TEST(RecorderPiecesTest, BlackAndDuplicateThumbnails) {
  std::vector<uint8_t> dark(2304, 7);
  EXPECT_TRUE(is_black(dark));
  dark[100] = 8;
  EXPECT_FALSE(is_black(dark));

  LastFrame last{std::vector<uint8_t>(2304, 100), "Mail|Inbox", 1};
  auto shifted = [](size_t total) {  // a thumbnail whose bytes differ by `total` in sum
    std::vector<uint8_t> out(2304, 100);
    for (size_t i = 0; i < 2304 && total > 0; ++i) {
      size_t step = std::min<size_t>(total, 100);
      out[i] = static_cast<uint8_t>(100 + step);
      total -= step;
    }
    return out;
  };
  EXPECT_TRUE(is_duplicate(last, "Mail|Inbox", shifted(3433)));   // mean 1.49
  EXPECT_FALSE(is_duplicate(last, "Mail|Inbox", shifted(3456)));  // mean 1.5
  EXPECT_FALSE(is_duplicate(last, "Mail|Outbox", last.thumbnail));
  EXPECT_FALSE(is_duplicate(LastFrame{{}, "Mail|Inbox", 1}, "Mail|Inbox", {}));
}

TEST(RecorderPiecesTest, TitleNamesTheDisplayWhenThereAreSeveral) {
  EXPECT_EQ(stored_title("Inbox", "HDMI-1", 1), "Inbox");
  EXPECT_EQ(stored_title("Inbox", "HDMI-1", 2), "Inbox [HDMI-1]");
  EXPECT_EQ(stored_title("", "screen-0", 3), " [screen-0]");
}

class FakeEnv : public RecorderEnv {
 public:
  FakeCaptureSource source;
  bool reachable = true;
  double clock = 1700000000.0;
  std::optional<platform::LastInput> input;
  std::vector<double> sleeps;
  int recognitions = 0;
  platform::RgbaImage last_image;
  std::vector<recognition::ScreenRegion> last_regions;
  std::function<void()> during_sleep;

  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    clock += seconds;
    if (during_sleep) during_sleep();
  }
  double now() override { return clock; }
  std::optional<platform::LastInput> last_input() override { return input; }
  platform::CaptureSource* capture_source() override { return reachable ? &source : nullptr; }
  std::string recognise(platform::RgbaImage image,
                        const std::vector<recognition::ScreenRegion>& regions) override {
    ++recognitions;
    last_image = image;
    last_regions = regions;
    return "text of a " + std::to_string(image.width) + " wide screen";
  }
};

class RecorderTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::MemoryStore::open(folder_);
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
  }
  // Runs one tick; the status text it ended with.
  std::string tick() {
    recorder_tick(env_, *handle_, *store_, state_, last_);
    return state_.status.get().text;
  }

  int64_t frame_count() { return store_->stats().first; }

  std::vector<Json> changed_ids() {
    std::vector<Json> out;
    for (const auto& event : handle_->events()) {
      if (event.name == "screen-changed") out.push_back(event.payload);
    }
    return out;
  }

  tolvy::testing::TempFolder temp_{"tolvy-recorder"};
  const fs::path folder_ = temp_.path();
  std::shared_ptr<store::MemoryStore> store_;
  RecorderState state_;
  LastFrames last_;
  FakeEnv env_;
  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
};

TEST_F(RecorderTickTest, StoresANewScreenThenOnlyMovesItsLastSeen) {
  env_.source.add_display("screen", 0, 0, 640, 400);
  env_.source.add_window(1, "Mail", "Inbox", {0, 0, 640, 400});
  env_.source.foreground = 1;

  EXPECT_EQ(tick(), "Saved: Mail");
  EXPECT_EQ(env_.sleeps, std::vector<double>{8.0});
  // One reading of the desktop serves the focus, the captures and the regions.
  EXPECT_EQ(env_.source.window_reads, 1);
  EXPECT_EQ(env_.source.monitor_reads, 1);
  ASSERT_EQ(frame_count(), 1);
  auto found = store_->search_frames("wide", 0, 1e12, std::nullopt, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const store::FrameRow& row = (*found)[0];
  EXPECT_EQ(row.app, "Mail");
  EXPECT_EQ(row.title, "Inbox");
  EXPECT_EQ(row.text, "text of a 640 wide screen");
  EXPECT_EQ(row.ts, row.last_seen);
  EXPECT_EQ(changed_ids(), std::vector<Json>{Json(row.id)});
  std::vector<shell::FakeAppHandle::Event> events = handle_->events();
  EXPECT_EQ(events.back().name, "recorder-status");
  EXPECT_EQ(dump_json(events.back().payload), R"({"running":true,"text":"Saved: Mail","saved":1})");

  // The same screen: no recognition, no new frame, a later last_seen.
  ASSERT_TRUE(store_->mark_synced({{row.id, row.last_seen}}));
  EXPECT_EQ(tick(), "Unchanged");
  EXPECT_EQ(env_.recognitions, 1);
  EXPECT_EQ(frame_count(), 1);
  auto again = store_->get(row.id);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_DOUBLE_EQ((*again)->last_seen, row.ts + 8.0);
  EXPECT_EQ(store_->unsynced(10)->size(), 1u);  // seen again, so to be uploaded again
  EXPECT_EQ(state_.status.get().saved, 1u);

  // A new title is a new frame even when the pixels are the same.
  env_.source.window_list[0].title = "Draft";
  EXPECT_EQ(tick(), "Saved: Mail");
  EXPECT_EQ(frame_count(), 2);
  EXPECT_EQ(state_.status.get().saved, 2u);
}

TEST_F(RecorderTickTest, StatusForMixesOfDisplays) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint8_t>> displays;  // application and grey level
    std::vector<std::string> excluded;
    const char* first;   // after the first tick
    const char* second;  // after a second tick with the same screens
  } cases[] = {
      {"two changed displays of one program",
       {{"Mail", 128}, {"Mail", 60}},
       {},
       "Saved: Mail, Mail",
       "Unchanged"},
      {"black and stored",
       {{"Mail", 0}, {"Editor", 128}},
       {},
       "Saved: Editor",
       "Screen recording permission needed"},
      {"all black",
       {{"Mail", 7}},
       {},
       "Screen recording permission needed",
       "Screen recording permission needed"},
      {"excluded and own",
       {{"Bitwarden", 128}, {"tolvy", 128}},
       {"bitwarden"},
       "Unchanged",
       "Unchanged"},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    LastFrames last;
    RecorderState state;
    state.excluded.set(c.excluded);
    for (size_t i = 0; i < c.displays.size(); ++i) {
      int32_t x = static_cast<int32_t>(i) * 640;
      env.source.add_display("d" + std::to_string(i), x, 0, 640, 400, c.displays[i].second);
      env.source.add_window(i + 1, c.displays[i].first, "Inbox", {x, 0, 640, 400});
    }
    recorder_tick(env, *handle_, *store_, state, last);
    EXPECT_EQ(state.status.get().text, c.first) << c.what;
    uint64_t saved = state.status.get().saved;
    EXPECT_EQ(saved, std::string(c.first).rfind("Saved", 0) == 0 ? 1u : 0u) << c.what;
    recorder_tick(env, *handle_, *store_, state, last);
    EXPECT_EQ(state.status.get().text, c.second) << c.what;
  }
  // Several displays: each title says where it was.
  auto rows = store_->frames_in_range(0, 1e12, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_GE(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title, "Inbox [d0]");
  EXPECT_EQ((*rows)[1].title, "Inbox [d1]");
}

TEST_F(RecorderTickTest, TicksThatRecordNothing) {
  env_.source.add_display("screen", 0, 0, 64, 36);
  env_.source.add_window(1, "Mail", "Inbox", {0, 0, 640, 400});

  state_.running = false;
  EXPECT_EQ(tick(), "Paused");
  EXPECT_FALSE(state_.status.get().running);
  // Paused during the sleep: the tick after that sleep pauses, without a capture.
  state_.running = true;
  env_.during_sleep = [&] { state_.running = false; };
  EXPECT_EQ(tick(), "Paused");
  env_.during_sleep = nullptr;
  state_.running = true;

  env_.input = platform::LastInput{400000, 99999};
  EXPECT_EQ(tick(), "Idle");
  env_.input = platform::LastInput{400000, 100000};  // exactly 300 s: still recording
  env_.source.monitors_error = "the displays cannot be listed";
  EXPECT_EQ(tick(), "Capture failed");
  env_.reachable = false;
  EXPECT_EQ(tick(), "Capture failed");
  EXPECT_EQ(env_.source.captures, 0);
  EXPECT_EQ(frame_count(), 0);

  state_.interval.set(0.5);
  env_.sleeps.clear();
  tick();
  EXPECT_EQ(env_.sleeps, std::vector<double>{2.0});
}

TEST_F(RecorderTickTest, NothingOfTheProgramsOwnWindowsIsKept) {
  env_.source.add_display("screen", 0, 0, 640, 400, 200);
  auto& own = env_.source.add_window(1, "Tolvy", "Tolvy", {0, 0, 320, 400});
  own.own_process = true;
  env_.source.add_window(2, "Mail", "Inbox", {0, 0, 640, 400});

  EXPECT_EQ(tick(), "Saved: Mail");
  // Only what lies beside the program's window is read; the image itself is left as captured.
  ASSERT_EQ(env_.last_regions.size(), 1u);
  ASSERT_EQ(env_.last_regions[0].parts.size(), 1u);
  const platform::Bounds& part = env_.last_regions[0].parts[0];
  EXPECT_EQ(std::vector<int64_t>({part.x, part.y, part.w, part.h}),
            std::vector<int64_t>({320, 0, 320, 400}));
  EXPECT_EQ(env_.last_image.pixels[(10 * 640 + 100) * 4], 200);
  // A change inside the program's window alone is no new screen.
  platform::RgbaImage& image = env_.source.displays[0].image;
  for (size_t at = 0; at < image.pixels.size(); at += 4) {
    if ((at / 4) % 640 < 320) image.pixels[at] = image.pixels[at + 1] = image.pixels[at + 2] = 30;
  }
  EXPECT_EQ(tick(), "Unchanged");

  env_.source.window_list[0].bounds = platform::Bounds{0, 0, 640, 400};
  last_.clear();
  EXPECT_EQ(tick(), "Unchanged");
  EXPECT_EQ(frame_count(), 1);
}

TEST_F(RecorderTickTest, FailedIndexInsertLeavesNoFrameBehind) {
  env_.source.add_display("screen", 0, 0, 640, 400);
  env_.source.add_window(1, "Mail", "Inbox", {0, 0, 640, 400});
  // A second connection, as another program would break the file.
  auto outside = sqlite::Database::open((folder_ / store::MemoryStore::kFileName).string(),
                                        SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(outside.ok()) << outside.error();
  // An index table that refuses the row.
  ASSERT_TRUE(outside->exec("DROP TABLE frames_fts; CREATE TABLE frames_fts(other)"));
  EXPECT_EQ(tick(), "Unchanged");
  EXPECT_EQ(frame_count(), 0);
  EXPECT_TRUE(changed_ids().empty());
  EXPECT_TRUE(last_.empty());
  {
    // Writing at once (no busy wait) shows the store left no transaction open.
    ASSERT_TRUE(outside->exec(
        "DROP TABLE frames_fts; CREATE VIRTUAL TABLE frames_fts USING fts5(text, title, app, "
        "content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2')"));
  }
  // The next tick stores the same screen, once, findable.
  EXPECT_EQ(tick(), "Saved: Mail");
  EXPECT_EQ(frame_count(), 1);
  EXPECT_EQ(store_->search_frames("Inbox", 0, 1e12, std::nullopt, 10)->size(), 1u);
}

}  // namespace
}  // namespace tolvy::recorder
