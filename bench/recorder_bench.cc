// The recorder's cost per tick on one 1280 × 800 display of a private Xvfb desktop: capture,
// thumbnail, duplicate test, recognition and insert, for an unchanged screen and for a screen
// full of text; then the resident memory over 1,000 ticks. Prints figures; asserts nothing.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "capture/capture.h"
#include "capture/image.h"
#include "capture/ocr.h"
#include "capture/regions.h"
#include "platform/virtual_desktop.h"
#include "recorder/internal/tick.h"
#include "recorder/recorder.h"
#include "shell/fake_shell.h"

namespace fs = std::filesystem;
using namespace tolvy;

namespace {

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Cost {
  double wall = 0, cpu = 0;
};

// The mean cost of `runs` calls of `work` (process CPU: the engine's own threads count too).
Cost measure(int runs, const std::function<void()>& work) {
  double w0 = wall_ms(), c0 = process_cpu_ms();
  for (int i = 0; i < runs; ++i) work();
  return {(wall_ms() - w0) / runs, (process_cpu_ms() - c0) / runs};
}

void print(const char* what, const Cost& cost) {
  std::printf("  %-44s %8.2f ms wall %8.2f ms CPU\n", what, cost.wall, cost.cpu);
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

class BenchEnv : public recorder::RecorderEnv {
 public:
  void sleep(double) override {}
  double now() override { return system_->now(); }
  std::optional<platform::LastInput> last_input() override { return system_->last_input(); }
  platform::CaptureSource* capture_source() override { return system_->capture_source(); }
  void capture_failed() override { system_->capture_failed(); }
  std::string recognise(const platform::RgbaImage& image,
                        const std::vector<capture::ScreenRegion>& regions) override {
    return capture::recognise_regions(image, regions, &memory);
  }

  capture::RecognitionMemory memory;  // as the recorder's own; emptied for a changed screen

 private:
  std::unique_ptr<recorder::RecorderEnv> system_ = recorder::system_recorder_env();
};

}  // namespace

int main() {
  auto desktop = platform::VirtualDesktop::start({1280, 800, true});
  if (!desktop) {
    std::fprintf(stderr, "recorder_bench: %s\n", desktop.error().c_str());
    return 1;
  }
  (void)(*desktop)->run({"xsetroot", "-solid", "#336699"});
  tolvy::testing::TempFolder temp("tolvy-bench");
  const fs::path& folder = temp.path();
  auto opened = store::MemoryStore::open(folder);
  if (!opened) return 1;
  std::shared_ptr<store::MemoryStore> store = *opened;
  auto handle = std::make_shared<shell::FakeAppHandle>();
  RecorderState state;
  BenchEnv env;
  auto source = platform::open_capture_source();
  if (!source) return 1;

  // A small terminal: the screen the recorder mostly sees, unchanged from tick to tick.
  auto small = (*desktop)->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "12", "-T", "Notes",
                                  "-geometry", "60x8+100+100", "-e", "sh", "-c",
                                  "echo 'Remember the budget meeting'; sleep 600"});
  tolvy::testing::wait_until([&] {
    return capture::focused_window_info(capture::read_desktop(**source)).title == "Notes";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  recorder::LastFrames last;
  recorder::recorder_tick(env, *handle, *store, state, last);  // stores the first frame
  std::printf("unchanged screen (status \"%s\")\n", state.status.get().text.c_str());
  capture::FocusedWindow focused;
  std::vector<capture::ScreenCapture> captures;
  print("window list and foreground window", measure(50, [&] {
          focused = capture::focused_window_info(capture::read_desktop(**source));
        }));
  print("capture (displays, top windows, pixels)", measure(50, [&] {
          captures = std::move(
              *capture::capture_screens(**source, capture::read_desktop(**source), focused));
        }));
  std::vector<uint8_t> thumb;
  print("thumbnail 64 x 36", measure(50, [&] { thumb = capture::thumbnail(captures[0].image); }));
  const recorder::LastFrame& frame = last.begin()->second;
  std::string signature = captures[0].app + "|" + captures[0].title;
  print("duplicate test", measure(1000, [&] {
          volatile bool duplicate = recorder::is_duplicate(frame, signature, thumb);
          (void)duplicate;
        }));
  Cost tick = measure(100, [&] { recorder::recorder_tick(env, *handle, *store, state, last); });
  print("whole tick, unchanged (with the UPDATE)", tick);
  std::printf("  -> %.3f %% of one core at the 8 s interval\n", tick.cpu / 8000.0 * 100.0);

  // A screen full of text.
  (*desktop)->stop(*small);
  std::string text_file = (folder / "text.txt").string();
  {
    std::ifstream license("/usr/share/common-licenses/GPL-3");
    std::ofstream out(text_file);
    out << license.rdbuf();
  }
  // Lines re-filled to the terminal's width, so that text covers the whole screen.
  (void)(*desktop)->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "10", "-T", "License",
                           "-geometry", "158x50+0+0", "-e", "sh", "-c",
                           "fmt -w 156 " + text_file + " | sed -n '1,200p'; sleep 600"});
  tolvy::testing::wait_until([&] {
    return capture::focused_window_info(capture::read_desktop(**source)).title == "License";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  capture::DesktopFacts facts = capture::read_desktop(**source);
  captures =
      std::move(*capture::capture_screens(**source, facts, capture::focused_window_info(facts)));
  std::string recognised;
  std::printf("screen full of text\n");
  (void)capture::recognise_text(captures[0].image);  // the engine is warm from here on
  print("recognition of the whole screen as one page",
        measure(5, [&] { recognised = capture::recognise_text(captures[0].image); }));
  std::printf("  recognised %zu characters in %zu lines\n", recognised.size(),
              size_t(std::count(recognised.begin(), recognised.end(), '\n') + 1));
  std::vector<platform::WindowFacts> windows = (**source).windows().value();
  auto regions = capture::screen_regions(captures[0], windows);
  print("recognition region by region, as the recorder reads",
        measure(5, [&] { recognised = capture::recognise_regions(captures[0].image, regions); }));
  std::printf("  recognised %zu characters in %zu lines from %zu regions\n", recognised.size(),
              size_t(std::count(recognised.begin(), recognised.end(), '\n') + 1), regions.size());
  print("whole tick, changed (recognition and insert)", measure(5, [&] {
          last.clear();
          env.memory = {};
          recorder::recorder_tick(env, *handle, *store, state, last);
        }));
  print("whole tick, changed elsewhere (this text remembered)", measure(5, [&] {
          last.clear();
          recorder::recorder_tick(env, *handle, *store, state, last);
        }));

  // Memory over 1,000 ticks, every 50th with a changed screen.
  std::printf("resident memory\n");
  std::printf("  after the first ticks: %ld KiB now, %ld KiB peak\n", status_kib("VmRSS:"),
              status_kib("VmHWM:"));
  for (int i = 1; i <= 1000; ++i) {
    if (i % 50 == 0) last.clear();
    recorder::recorder_tick(env, *handle, *store, state, last);
    if (i == 100 || i == 1000) {
      std::printf("  after %4d more ticks:  %ld KiB now, %ld KiB peak\n", i, status_kib("VmRSS:"),
                  status_kib("VmHWM:"));
    }
  }
  std::printf("  frames stored: %lld\n", static_cast<long long>(store->stats().first));
  return 0;
}
