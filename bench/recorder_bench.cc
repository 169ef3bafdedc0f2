// The recorder's cost per tick on one 1280 × 800 display of a private Xvfb desktop: capture,
// thumbnail, duplicate test, recognition and insert, for an unchanged screen and for a screen
// full of text (whole, and scrolled by a few lines), beside the stock command line's processor
// time on that screen; then the resident memory over 1,000 ticks of changing text; then, for whole
// displays that real programs draw, the steps of a changed tick and the resident memory after an
// hour of them at the 8 s interval (450 ticks, not waited for). Prints figures; asserts nothing.
// With --unchanged, the unchanged screen alone; with --whole [TICKS], the whole displays alone;
// with --program PROGRAM [TICKS], the program itself recording them, a changed tick for each kind
// shown, and at the end what its own resident memory is made of.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "capture/capture.h"
#include "capture/image.h"
#include "platform/virtual_desktop.h"
#include "recognition/ocr.h"
#include "recognition/regions.h"
#include "recorder/internal/tick.h"
#include "recorder/recorder.h"
#include "screens.h"
#include "shell/fake_shell.h"
#include "sqlite/sqlite.h"
#include "store/memory_store.h"

namespace fs = std::filesystem;
using namespace tolvy;

namespace {

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Processor time of the ended children (the command line).
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Cost {
  double wall = 0, cpu = 0;
};

// Instructions this thread runs in user space, from the processor's counter: a figure that a
// busy machine does not move. None where the counters may not be read.
class Instructions {
 public:
  Instructions() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~Instructions() {
    if (fd_ >= 0) close(fd_);
  }
  // The mean count of `runs` calls of `work`; negative without a counter (the calls are made all
  // the same, for an outside counter to see).
  double per_call(int runs, const std::function<void()>& work) {
    uint64_t before = 0, after = 0;
    const bool counted = fd_ >= 0 && ::read(fd_, &before, sizeof(before)) == sizeof(before);
    for (int i = 0; i < runs; ++i) work();
    if (!counted || ::read(fd_, &after, sizeof(after)) != sizeof(after)) return -1;
    return double(after - before) / runs;
  }

 private:
  int fd_ = -1;
};

void print_instructions(const char* what, double count) {
  if (count < 0) {
    std::printf("  %-44s (no instruction counter here)\n", what);
  } else {
    std::printf("  %-44s %8.2f M instructions\n", what, count / 1e6);
  }
}

// The mean cost of `runs` calls of `work` (process CPU: the engine's own threads count too).
Cost measure(int runs, const std::function<void()>& work) {
  double w0 = wall_ms(), c0 = process_cpu_ms();
  for (int i = 0; i < runs; ++i) work();
  return {(wall_ms() - w0) / runs, (process_cpu_ms() - c0) / runs};
}

void print(const char* what, const Cost& cost) {
  std::printf("  %-44s %8.2f ms wall %8.2f ms CPU\n", what, cost.wall, cost.cpu);
}

// A field of the process's /proc status in KiB ("self": this one); -1 where it is gone.
long status_kib(const char* field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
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
  std::string recognise(platform::RgbaImage image,
                        const std::vector<recognition::ScreenRegion>& regions) override {
    return recognition::recognise_regions(std::move(image), regions, &memory);
  }

  recognition::RecognitionMemory memory;  // as the recorder's own; emptied for a changed screen

 private:
  std::unique_ptr<recorder::RecorderEnv> system_ = recorder::system_recorder_env();
};

// A private session bus for the toolkit's windows, stopped with the desktop.
void start_session_bus(platform::VirtualDesktop& desktop, const fs::path& folder) {
  const std::string bus = "unix:path=" + (folder / "bus").string();
  (void)desktop.spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// Raises a screen's windows, bottom first, and waits until its top one has the focus. The
// pointer moves too: a user who gives no input for five minutes is not recorded.
bool raise_windows(platform::VirtualDesktop& desktop, platform::CaptureSource& source,
                   const Screen& kind) {
  (void)desktop.run({"xdotool", "mousemove", "1", "1", "mousemove", "2", "2"});
  for (const Window& window : kind.windows) {
    (void)desktop.run(
        {"xdotool", "search", "--name", "^" + window.title + "$", "windowactivate", "--sync"});
  }
  return tolvy::testing::wait_until([&] {
    return capture::focused_window_info(capture::read_desktop(source)).title ==
           kind.windows.back().title;
  });
}

// The resident KiB of the processes below `pid` (the web engine's), and how many they are.
std::pair<long, int> descendants_rss_kib(int pid) {
  std::map<int, int> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  long kib = 0;
  int count = 0;
  for (const auto& [child, ppid] : parent) {
    int up = ppid;
    while (up > 1 && up != pid) up = parent.count(up) ? parent[up] : 0;
    if (up != pid) continue;
    if (long rss = status_kib("VmRSS:", std::to_string(child)); rss > 0) {
      kib += rss;
      ++count;
    }
  }
  return {kib, count};
}

// What makes up a process's resident memory, from its smaps: the mappings of each file (or each
// kind of anonymous memory) together, the largest first, with their private dirty pages (the
// ones the process alone holds; the rest of a library's pages are its clean file pages).
void print_mappings(int pid, size_t count) {
  struct Pages {
    long rss = 0, private_dirty = 0;
  };
  std::map<std::string, Pages> by_name;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  long rss = 0, pss = 0, dirty = 0;
  while (std::getline(smaps, line)) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] == ' ' &&
        std::isupper(static_cast<unsigned char>(line[0]))) {
      const std::string field = line.substr(0, colon);
      const long kib = std::atol(line.c_str() + colon + 1);
      if (field == "Rss") {
        by_name[name].rss += kib;
        rss += kib;
      } else if (field == "Pss") {
        pss += kib;
      } else if (field == "Private_Dirty") {
        by_name[name].private_dirty += kib;
        dirty += kib;
      }
      continue;
    }
    // A mapping's head: range, permissions, offset, device, inode, then its name if any.
    std::istringstream head(line);
    std::string field;
    for (int i = 0; i < 5; ++i) head >> field;
    name.clear();
    std::getline(head >> std::ws, name);
    if (name.empty()) name = "[anonymous]";
    if (name[0] == '/') name = fs::path(name).filename().string();
  }
  std::vector<std::pair<std::string, Pages>> largest(by_name.begin(), by_name.end());
  std::sort(largest.begin(), largest.end(),
            [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  std::printf("  own process: %ld KiB resident, %ld proportional, %ld private dirty; largest:\n",
              rss, pss, dirty);
  for (size_t i = 0; i < std::min(count, largest.size()); ++i) {
    std::printf("    %8ld KiB (%6ld private dirty) %s\n", largest[i].second.rss,
                largest[i].second.private_dirty, largest[i].first.c_str());
  }
}

// The processor time a process has taken so far, from its stat (user and system, in ticks).
double processor_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;  // state to cmajflt: fields 3 to 13
  double user = 0, system = 0;
  rest >> user >> system;
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// The frames the program stores, read from its store (found under its home once it made one).
class StoredFrames {
 public:
  explicit StoredFrames(fs::path home) : home_(std::move(home)) {}

  // The newest frame stored with this title after frame `after`, or 0.
  int64_t newest(const std::string& title, int64_t after) {
    if (!db_ && !open()) return 0;
    auto newest = db_->prepare("SELECT max(id) FROM frames WHERE id > ? AND title = ?");
    if (!newest || !newest->run(after, title)) return 0;
    return newest->column_int64(0);
  }

 private:
  bool open() {
    std::error_code error;
    for (fs::recursive_directory_iterator it(home_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() != store::MemoryStore::kFileName) continue;
      auto opened = sqlite::Database::open(it->path().string(), SQLITE_OPEN_READONLY);
      if (!opened) return false;
      db_ = std::move(*opened);
      (void)db_->set_busy_timeout(1000);
      return true;
    }
    return false;
  }

  fs::path home_;
  std::optional<sqlite::Database> db_;
};

// The program itself, recording the whole displays shown in turn, one kind a changed tick: its
// own process's resident memory, and its web engine's processes apart. An hour at the 8 s
// interval is 450 changed ticks; the program is started with a 2 s interval and each kind waits
// for the program to store its frame, so that the hour takes a fraction of an hour. The program's
// memory of lines forgets a strip four reads after it was last seen: with five kinds or more in
// turn, each display is read anew, as a display of changed text would be.
void program_run(platform::VirtualDesktop& desktop, platform::CaptureSource& source,
                 const fs::path& folder, const std::string& program, int ticks) {
  start_session_bus(desktop, folder);
  const fs::path home = folder / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    unsetenv(name);
  const fs::path screens_folder = folder / "screens";
  std::vector<Screen> kinds = whole_displays(screens_folder);
  for (size_t k = 0; k < kinds.size(); ++k) {
    const fs::path files = screens_folder / std::to_string(k);
    fs::create_directories(files);
    bool shown = false;
    (void)show_windows(desktop, source, files, kinds[k].windows, shown);
    if (!shown) std::printf("  %s: its windows did not show\n", kinds[k].name);
  }
  // The program reads with the user's languages of its start: those of the kind with the most
  // of them, as a user who reads one kind's language has it among them for every screen.
  const Screen& widest =
      *std::max_element(kinds.begin(), kinds.end(), [](const Screen& a, const Screen& b) {
        return std::string(a.languages).size() < std::string(b.languages).size();
      });
  set_user_languages(widest.languages);
  constexpr int kIntervalSeconds = 2;
  setenv("TOLVY_TEST_RECORDER_INTERVAL", std::to_string(kIntervalSeconds).c_str(), 1);
  auto pid = desktop.spawn({program});
  unsetenv("TOLVY_TEST_RECORDER_INTERVAL");
  unset_user_languages();
  if (!pid) {
    std::printf("  the program did not start: %s\n", pid.error().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(20));  // its page loaded, recording begun
  std::printf(
      "the program recording whole displays, one kind a changed tick at its %d s interval (%d "
      "changed ticks, an hour at 8 s is 450), user languages %s\n",
      kIntervalSeconds, ticks, widest.languages);
  StoredFrames frames(home);
  int64_t last = 0;
  int missed = 0;
  const double start = wall_ms();
  for (int i = 0; i <= ticks; ++i) {
    if (i % 25 == 0 || i == ticks) {
      auto [web, web_count] = descendants_rss_kib(*pid);
      // Most of its own is the libraries' pages (the web engine's, the software renderer's),
      // shared with any other process that maps them.
      std::printf(
          "  after %4d changed ticks (%.0f s): own process %ld KiB now (%ld anonymous, %ld of "
          "files, %ld shared memory), %ld KiB peak, %.1f s of processor time; web engine (%d "
          "processes) %ld KiB\n",
          i, (wall_ms() - start) / 1000, status_kib("VmRSS:", std::to_string(*pid)),
          status_kib("RssAnon:", std::to_string(*pid)),
          status_kib("RssFile:", std::to_string(*pid)),
          status_kib("RssShmem:", std::to_string(*pid)), status_kib("VmHWM:", std::to_string(*pid)),
          processor_seconds(*pid), web_count, web);
      std::fflush(stdout);
    }
    if (i == ticks) break;
    const Screen& kind = kinds[size_t(i) % kinds.size()];
    (void)raise_windows(desktop, source, kind);
    const std::string& title = kind.windows.back().title;
    int64_t stored = 0;
    (void)tolvy::testing::wait_until([&] { return (stored = frames.newest(title, last)) > 0; },
                                     std::chrono::seconds(60));
    if (stored > 0) {
      last = stored;
    } else {
      ++missed;
    }
  }
  if (missed > 0) std::printf("  %d kinds shown were not stored within a minute\n", missed);
  print_mappings(*pid, 12);
  desktop.stop(*pid);
}

// A changed whole display of each kind as the recorder reads it, step by step; then `ticks` ticks
// that show the kinds in turn, each tick a changed display, and the resident memory after them.
void whole_displays_run(platform::VirtualDesktop& desktop, platform::CaptureSource& source,
                        const fs::path& folder, BenchEnv& env, shell::EventSink& handle,
                        store::MemoryStore& store, RecorderState& state, int ticks) {
  start_session_bus(desktop, folder);
  const fs::path screens_folder = folder / "screens";
  fs::create_directories(screens_folder);
  std::vector<Screen> kinds = whole_displays(screens_folder);
  std::vector<Screen> shown_kinds;
  recorder::LastFrames last;
  std::printf("changed whole displays drawn by real programs (one tick's steps)\n");
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Screen& kind = kinds[k];
    // Each kind's files apart, for all of them stay open for the hour below.
    const fs::path files = screens_folder / std::to_string(k);
    fs::create_directories(files);
    bool shown = false;
    (void)show_windows(desktop, source, files, kind.windows, shown);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!shown) {  // a busy machine: no figure rather than a wrong one
      std::printf("  %s: its windows did not show\n", kind.name);
      continue;
    }
    shown_kinds.push_back(kind);
    set_user_languages(kind.languages);
    std::printf(" %s\n", kind.name);
    capture::FocusedWindow focused;
    std::vector<capture::ScreenCapture> captures;
    print("capture (window list, displays, pixels)", measure(5, [&] {
            capture::DesktopFacts facts = capture::read_desktop(source);
            focused = capture::focused_window_info(facts);
            captures = std::move(*capture::capture_screens(source, facts, focused));
          }));
    std::vector<recognition::ScreenRegion> regions;
    print("regions", measure(5, [&] {
            regions = recognition::screen_regions(captures[0], source.windows().value());
          }));
    std::string text;
    print("recognition, nothing remembered", measure(1, [&] {
            recognition::RecognitionMemory memory;
            text = recognition::recognise_regions(captures[0].image, regions, &memory);
          }));
    std::printf("  %zu regions, %zu characters\n", regions.size(), text.size());
    print("insert", measure(5, [&] {
            (void)store.insert_frame({env.now(), captures[0].app, "", captures[0].title, text});
          }));
    print("whole tick, changed (nothing remembered)", measure(1, [&] {
            last.clear();
            env.memory = {};
            recorder::recorder_tick(env, handle, store, state, last);
          }));
    unset_user_languages();
  }
  if (shown_kinds.empty()) return;
  std::printf(" an hour of changed whole displays (%d ticks, the %zu kinds in turn)\n", ticks,
              shown_kinds.size());
  std::printf("  before: %ld KiB now, %ld KiB peak\n", status_kib("VmRSS:"), status_kib("VmHWM:"));
  int missed = 0, unchanged = 0;
  Cost spent{};
  for (int i = 1; i <= ticks; ++i) {
    const Screen& kind = shown_kinds[size_t(i) % shown_kinds.size()];
    if (!raise_windows(desktop, source, kind)) ++missed;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_user_languages(kind.languages);
    // Nothing remembered: each display is read as new text, as a screen of changed text would be.
    env.memory = {};
    Cost cost = measure(1, [&] { recorder::recorder_tick(env, handle, store, state, last); });
    if (state.status.get().text == "Unchanged") ++unchanged;
    unset_user_languages();
    spent.wall += cost.wall / ticks;
    spent.cpu += cost.cpu / ticks;
    if (i % 50 == 0 || i == ticks) {
      std::printf("  after %4d ticks: %ld KiB now, %ld KiB peak\n", i, status_kib("VmRSS:"),
                  status_kib("VmHWM:"));
      std::fflush(stdout);
    }
  }
  print("mean tick", spent);
  if (missed > 0) std::printf("  %d ticks whose windows were not raised in time\n", missed);
  if (unchanged > 0) std::printf("  %d ticks found their display unchanged\n", unchanged);
  std::printf("  frames stored: %lld\n", static_cast<long long>(store.stats().first));
}

}  // namespace

int main(int argc, char** argv) {
  // --unchanged: the unchanged screen alone, quick enough to run under an instruction counter such
  // as callgrind where the processor offers none (valgrind --tool=callgrind
  // --toggle-collect='*capture::thumbnail*' bench/recorder_bench --unchanged).
  const bool unchanged_only = argc > 1 && std::string(argv[1]) == "--unchanged";
  const bool whole_only = argc > 1 && std::string(argv[1]) == "--whole";
  const bool program_only = argc > 2 && std::string(argv[1]) == "--program";
  const int whole_ticks = (whole_only || program_only) && argc > 2 + program_only
                              ? std::max(1, std::atoi(argv[2 + program_only]))
                              : 450;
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

  if (program_only) {
    (*desktop)->stop(*small);
    program_run(**desktop, **source, folder, argv[2], whole_ticks);
    return 0;
  }
  if (whole_only) {
    (*desktop)->stop(*small);
    whole_displays_run(**desktop, **source, folder, env, *handle, *store, state, whole_ticks);
    return 0;
  }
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
  Instructions instructions;
  print("thumbnail 64 x 36", measure(50, [&] { thumb = capture::thumbnail(captures[0].image); }));
  print_instructions("thumbnail 64 x 36", instructions.per_call(20, [&] {
    thumb = capture::thumbnail(captures[0].image);
  }));
  // The thumbnail as it was once made: a full-size grey copy, shrunk by the resizer.
  print_instructions("  the same by a grey copy and the resizer", instructions.per_call(5, [&] {
    (void)capture::resize_grey(capture::grey_image(captures[0].image), capture::kThumbnailWidth,
                               capture::kThumbnailHeight);
  }));
  const recorder::LastFrame& frame = last.begin()->second;
  std::string signature = captures[0].app + "|" + captures[0].title;
  print("duplicate test", measure(1000, [&] {
          volatile bool duplicate = recorder::is_duplicate(frame, signature, thumb);
          (void)duplicate;
        }));
  Cost tick = measure(100, [&] { recorder::recorder_tick(env, *handle, *store, state, last); });
  print("whole tick, unchanged (with the UPDATE)", tick);
  std::printf("  -> %.3f %% of one core at the 8 s interval\n", tick.cpu / 8000.0 * 100.0);
  print_instructions("whole tick, unchanged", instructions.per_call(20, [&] {
    recorder::recorder_tick(env, *handle, *store, state, last);
  }));
  if (unchanged_only) return 0;

  // A screen full of text: a terminal of licence text re-filled to its width, so that text covers
  // the whole screen. It prints three more lines (scrolls) when the file "scroll" appears, and a
  // new screen of lines when "page" appears.
  (*desktop)->stop(*small);
  const std::string text_file = (folder / "text.txt").string();
  std::system(
      ("fmt -w 156 /usr/share/common-licenses/GPL-3 | sed '/^$/d' > '" + text_file + "'").c_str());
  const fs::path scroll_file = folder / "scroll", page_file = folder / "page";
  const std::string script =
      "cd '" + folder.string() +
      "'; sed -n '1,44p' text.txt; i=45; n=$(wc -l < text.txt); "
      "while sleep 0.05; do "
      "if [ -e scroll ]; then k=3; rm -f scroll; elif [ -e page ]; then k=44; rm -f page; "
      "else continue; fi; "
      "[ $((i + k)) -gt $n ] && i=1; sed -n \"${i},$((i + k - 1))p\" text.txt; i=$((i + k)); "
      "touch drawn; done";
  auto license =
      (*desktop)->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "10", "-T", "License",
                         "-geometry", "158x45+0+0", "-e", "sh", "-c", script});
  // Asks the terminal for more lines and waits until they are drawn.
  auto show_more = [&](const fs::path& ask) {
    fs::remove(folder / "drawn");
    std::ofstream{ask};
    tolvy::testing::wait_until([&] { return fs::exists(folder / "drawn"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  tolvy::testing::wait_until([&] {
    return capture::focused_window_info(capture::read_desktop(**source)).title == "License";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  capture::DesktopFacts facts = capture::read_desktop(**source);
  captures =
      std::move(*capture::capture_screens(**source, facts, capture::focused_window_info(facts)));
  std::string recognised;
  std::printf("screen full of text\n");
  (void)recognition::recognise_text(captures[0].image);  // the engine is warm from here on
  print("recognition of the whole screen as one page",
        measure(5, [&] { recognised = recognition::recognise_text(captures[0].image); }));
  std::printf("  recognised %zu characters in %zu lines\n", recognised.size(),
              size_t(std::count(recognised.begin(), recognised.end(), '\n') + 1));
  std::vector<platform::WindowFacts> windows = (**source).windows().value();
  auto regions = recognition::screen_regions(captures[0], windows);
  print("recognition region by region, as the recorder reads", measure(5, [&] {
          recognised = recognition::recognise_regions(captures[0].image, regions);
        }));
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
  // The stock command line on the same screen, on one thread as the program reads: the
  // processor time a changed screen costs it.
  {
    const fs::path png = folder / "screen.png";
    std::vector<uint8_t> bytes = capture::encode_png_width(captures[0].image, 2560);
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string command =
        "OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' stdout -l eng >/dev/null 2>&1";
    double w0 = wall_ms(), c0 = children_cpu_ms();
    if (std::system(command.c_str()) == 0) {
      print("the command line on this screen, one thread",
            {wall_ms() - w0, children_cpu_ms() - c0});
    } else {
      std::printf("  the command line on this screen: not installed\n");
    }
  }
  // Each scroll shows three new lines at the foot and moves the others up.
  double scroll_wall = 0, scroll_cpu = 0;
  size_t scroll_reused = 0;
  constexpr int kScrolls = 5;
  for (int i = 0; i < kScrolls; ++i) {
    show_more(scroll_file);
    last.clear();
    Cost cost = measure(1, [&] { recorder::recorder_tick(env, *handle, *store, state, last); });
    scroll_wall += cost.wall / kScrolls;
    scroll_cpu += cost.cpu / kScrolls;
    scroll_reused += env.memory.reused();
  }
  print("whole tick, scrolled by three lines", {scroll_wall, scroll_cpu});
  std::printf("  %.1f lines a tick taken from the memory of lines\n",
              double(scroll_reused) / kScrolls);

  // Memory over 1,000 ticks of changing text: every 10th scrolls by three lines, every 100th shows
  // a new screen.
  std::printf("resident memory\n");
  std::printf("  after the first ticks: %ld KiB now, %ld KiB peak\n", status_kib("VmRSS:"),
              status_kib("VmHWM:"));
  for (int i = 1; i <= 1000; ++i) {
    if (i % 100 == 0) {
      show_more(page_file);
    } else if (i % 10 == 0) {
      show_more(scroll_file);
    }
    recorder::recorder_tick(env, *handle, *store, state, last);
    if (i == 100 || i == 1000) {
      std::printf("  after %4d more ticks:  %ld KiB now, %ld KiB peak\n", i, status_kib("VmRSS:"),
                  status_kib("VmHWM:"));
    }
  }
  std::printf("  frames stored: %lld\n", static_cast<long long>(store->stats().first));
  if (license) (*desktop)->stop(*license);
  whole_displays_run(**desktop, **source, folder, env, *handle, *store, state, whole_ticks);
  return 0;
}
