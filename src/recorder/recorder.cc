#include "recorder/recorder.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/text.h"
#include "capture/image.h"
#include "recognition/ocr.h"
#include "recorder/internal/tick.h"

namespace tolvy::recorder {
namespace {

// The interval a benchmark sets for the program it starts, in seconds, in place of the user's
// setting: an hour of changed screens in far less than an hour. Only for a test.
std::optional<double> test_interval() {
  const char* value = std::getenv("TOLVY_TEST_RECORDER_INTERVAL");
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (*end != '\0') return std::nullopt;
  return seconds;
}

class SystemEnv : public RecorderEnv {
 public:
  void sleep(double seconds) override {
    if (interval_) seconds = sleep_seconds(*interval_);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  double now() override { return unix_now(); }
  std::optional<platform::LastInput> last_input() override { return platform::last_input(); }
  platform::CaptureSource* capture_source() override {
    if (!source_) {
      auto opened = platform::open_capture_source();
      if (opened) source_ = std::move(*opened);
    }
    return source_.get();
  }
  void capture_failed() override { source_.reset(); }
  std::string recognise(platform::RgbaImage image,
                        const std::vector<recognition::ScreenRegion>& regions) override {
    // A changed display's read holds the most memory of a tick: the shared memory the displays
    // are captured into, kept for the captures of unchanged ticks, is let go for it (the next
    // capture makes it again, for about 4 ms of processor time).
    if (source_) source_->release_buffers();
    map_large_blocks(image.pixels.size());
    return recognition::recognise_regions(std::move(image), regions, &memory_);
  }

 private:
  // Blocks of 4 MiB and more (a screen read's largest images and buffers, made and freed at every
  // changed display) are mapped for themselves and go back to the system when freed. By default
  // the allocator raises that size to the largest block freed so far, up to 32 MiB, and then
  // keeps such blocks in its heaps, where what is allocated meanwhile holds their pages: about
  // 8 MB more of the recorder's, for good. A display's capture stays under the size: made anew
  // at every tick, it would cost each unchanged tick the mapping's page faults (at rest on a
  // 1600 x 1000 screen, 0.150 % of a core where it is 0.075 %), and so would the heap's top given
  // back at every free: it is kept up to twice the size, as the allocator's own rule does (a
  // changed display's read trims the heap itself). Only raised, as displays come.
  void map_large_blocks(size_t capture_bytes) {
    const size_t size = std::max(size_t(4) << 20, capture_bytes + 4096);
    if (size <= mapped_from_) return;
    if (mallopt(M_MMAP_THRESHOLD, int(std::min<size_t>(size, INT_MAX))) != 1) return;
    (void)mallopt(M_TRIM_THRESHOLD, int(std::min<size_t>(2 * size, INT_MAX)));
    mapped_from_ = size;
  }

  const std::optional<double> interval_ = test_interval();
  size_t mapped_from_ = 0;
  std::unique_ptr<platform::CaptureSource> source_;
  recognition::RecognitionMemory memory_;  // the windows that did not change are not read again
};

[[noreturn]] void recorder_thread(std::shared_ptr<shell::EventSink> handle,
                                  std::shared_ptr<store::MemoryStore> store,
                                  std::shared_ptr<RecorderState> state) {
  SystemEnv env;
  LastFrames last_frames;
  for (;;) {
    try {
      recorder_tick(env, *handle, *store, *state, last_frames);
      // Engines a command's reads side by side started go a minute after, also where no
      // screen changes meanwhile.
      recognition::end_idle_engines();
    } catch (const std::exception&) {
      // One bad tick must not end recording; a lock it left broken is caught by the next taker.
      env.capture_failed();
    }
  }
}

}  // namespace

std::unique_ptr<RecorderEnv> system_recorder_env() { return std::make_unique<SystemEnv>(); }

void start_recorder(std::shared_ptr<shell::EventSink> handle,
                    std::shared_ptr<store::MemoryStore> store,
                    std::shared_ptr<RecorderState> state) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // The thread is never joined: it records until the process ends (with _exit).
  try {
    std::thread(recorder_thread, std::move(handle), std::move(store), std::move(state)).detach();
  } catch (const std::system_error& error) {
    fatal(std::string("recorder thread: ") + error.what());
  }
}

double sleep_seconds(double interval) {
  if (std::isnan(interval)) return 2.0;
  return std::fmin(std::fmax(interval, 2.0), 86400.0);
}

double idle_seconds(const platform::LastInput& input) {
  uint32_t elapsed = input.now_tick - input.input_tick;  // unsigned: wraps as the counter does
  return double(elapsed) / 1000.0;
}

bool is_left_out(const std::string& app, const std::vector<std::string>& excluded) {
  std::string name = ascii_lower(app);
  if (name == "tolvy") return true;
  for (const std::string& other : excluded) {
    if (ascii_lower(other) == name) return true;
  }
  return false;
}

bool is_black(const std::vector<uint8_t>& thumbnail) {
  for (uint8_t byte : thumbnail) {
    if (byte > 7) return false;
  }
  return true;
}

bool is_duplicate(const LastFrame& last, const std::string& signature,
                  const std::vector<uint8_t>& thumbnail) {
  if (last.signature != signature || last.thumbnail.empty() ||
      last.thumbnail.size() != thumbnail.size()) {
    return false;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < thumbnail.size(); ++i) {
    sum += uint64_t(std::abs(int(last.thumbnail[i]) - int(thumbnail[i])));
  }
  return double(sum) / double(thumbnail.size()) < 1.5;
}

std::string stored_title(const std::string& title, const std::string& display, size_t displays) {
  if (displays < 2) return title;
  return title + " [" + display + "]";
}

void set_recorder_status(RecorderState& state, shell::EventSink& handle, const std::string& text,
                         bool saved) {
  auto status = state.status.lock();
  status->running = state.running.load();
  status->text = text;
  if (saved) ++status->saved;
  handle.emit("recorder-status", recorder_status_json(*status));
}

void recorder_tick(RecorderEnv& env, shell::EventSink& handle, store::MemoryStore& store,
                   RecorderState& state, LastFrames& last_frames) {
  env.sleep(sleep_seconds(state.interval.get()));
  if (!state.running.load()) return set_recorder_status(state, handle, "Paused", false);
  if (auto input = env.last_input(); input && idle_seconds(*input) > kIdleSeconds) {
    return set_recorder_status(state, handle, "Idle", false);
  }
  platform::CaptureSource* source = env.capture_source();
  if (source == nullptr) return set_recorder_status(state, handle, "Capture failed", false);
  // One reading of the desktop for the whole tick: the focus, the captures, the regions and the
  // own windows' mask all see the same windows.
  capture::DesktopFacts desktop = capture::read_desktop(*source);
  capture::FocusedWindow focused = capture::focused_window_info(desktop);
  std::vector<std::string> excluded = state.excluded.get();
  auto captures = capture::capture_screens(*source, desktop, focused);
  if (!captures) {
    env.capture_failed();
    return set_recorder_status(state, handle, "Capture failed", false);
  }

  // Nothing of the program's own windows is kept: what they show is no region to read (nor is
  // what they hide), and a display they cover whole is passed over.
  std::vector<platform::WindowFacts> windows;
  if (desktop.windows) windows = std::move(*desktop.windows);
  std::vector<platform::Bounds> own_windows = capture::own_window_bounds(windows);

  double now = env.now();
  size_t displays = captures->size();
  std::vector<std::string> saved;
  bool black_seen = false;
  for (capture::ScreenCapture& capture : *captures) {
    if (is_left_out(capture.app, excluded)) continue;
    std::vector<recognition::ScreenRegion> regions = recognition::screen_regions(capture, windows);
    // Changes inside the program's own windows are no new screen.
    capture::WindowCover cover = capture::window_cover(capture, own_windows);
    if (cover.whole) continue;
    std::vector<uint8_t> thumbnail = capture::thumbnail(capture.image, cover.rects);
    if (is_black(thumbnail)) {
      black_seen = true;
      continue;
    }
    std::string signature = capture.app + "|" + capture.title;
    auto last = last_frames.find(capture.name);
    if (last != last_frames.end() && is_duplicate(last->second, signature, thumbnail)) {
      (void)store.touch_frame(last->second.frame_id, now);  // an error only costs its last_seen
      continue;
    }
    std::string text = env.recognise(std::move(capture.image), regions);
    std::string title = stored_title(capture.title, capture.name, displays);
    Result<int64_t> id =
        store.insert_frame(store::NewFrame{now, capture.app, capture.name, title, text});
    if (!id) continue;  // the next tick tries again: this display has no matching LastFrame
    last_frames[capture.name] = LastFrame{std::move(thumbnail), std::move(signature), *id};
    saved.push_back(capture.app);
    handle.emit("screen-changed", Json(*id));
  }

  if (!saved.empty()) {
    // What reading and storing the displays took (their images, the engine's and the store's
    // working memory) goes back to the system, rather than staying with the process as free
    // memory until the next changed screen.
    captures->clear();
    malloc_trim(0);
    std::string text = "Saved: ";
    for (size_t i = 0; i < saved.size(); ++i) text += (i > 0 ? ", " : "") + saved[i];
    set_recorder_status(state, handle, text, true);
  } else if (black_seen) {
    set_recorder_status(state, handle, "Screen recording permission needed", false);
  } else {
    set_recorder_status(state, handle, "Unchanged", false);
  }
}

}  // namespace tolvy::recorder
