// The window shell's figures, on a private desktop with the program whose page reports what it
// measured (tolvy_e2e): time from the process start to the page's first answered command,
// round trips of recorder_status from the page (p50, p99), the idle CPU of the program with its
// window hidden, and its resident memory with the page loaded. The program's web engine runs in
// processes of its own; CPU and memory are of the whole process tree.
//
// With --search, the program starts on a memory of that many frames (made once through the
// store's import and kept in the temporary folder for later runs, as it takes minutes), and the
// page reports the event loop's longest stall idle and while memory searches run.
//
// With --recording, the screen is 1600 × 1000 and the program's own process is first measured at
// rest with recording on and its window shown.
//
//   shell_bench [idle seconds, default 20] [--recording] [--search [frames, default 1000000]]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "shell/gtk/testing/desktop.h"
#include "store/memory_store.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvy::Json;

std::string decoded(std::string_view text) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<Json> ready_report(const fs::path& log) {
  std::ifstream in(log);
  const std::string prefix = "https://report.invalid/ready?";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return Json::parse(decoded(line.substr(prefix.size())));
  }
  return std::nullopt;
}

struct ProcStat {
  int parent = 0;
  uint64_t cpu_ticks = 0;  // user and system
  uint64_t rss_pages = 0;
  uint64_t pss_kib = 0;  // shared pages counted once across the processes
};

uint64_t pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4));
  }
  return 0;
}

std::map<int, ProcStat> all_processes() {
  std::map<int, ProcStat> out;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 22) continue;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21).
    out[pid] = {std::stoi(f[1]), std::stoull(f[11]) + std::stoull(f[12]), std::stoull(f[21])};
  }
  closedir(proc);
  return out;
}

// The process and every descendant of it.
ProcStat tree(int root) {
  std::map<int, ProcStat> all = all_processes();
  ProcStat sum;
  std::vector<int> open{root};
  while (!open.empty()) {
    int pid = open.back();
    open.pop_back();
    auto it = all.find(pid);
    if (it == all.end()) continue;
    sum.cpu_ticks += it->second.cpu_ticks;
    sum.rss_pages += it->second.rss_pages;
    sum.pss_kib += pss_kib(pid);
    for (const auto& [child, stat] : all) {
      if (stat.parent == pid) open.push_back(child);
    }
  }
  return sum;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Screen texts of about 1,500 characters whose words follow Zipf's law: the most common English
// words first (the page searches those), then made-up ones.
class TextMaker {
 public:
  TextMaker() {
    const char* common[] = {"the", "of",  "and",  "to",   "in",   "is", "you",  "that", "it",
                            "he",  "was", "for",  "on",   "are",  "as", "with", "his",  "they",
                            "at",  "be",  "this", "have", "from", "or", "one",  "had",  "by"};
    for (const char* word : common) words_.emplace_back(word);
    for (int i = 0; i < 40000; ++i) words_.push_back("w" + std::to_string(i * 7919 % 100003));
    double sum = 0;
    for (size_t i = 0; i < words_.size(); ++i) cdf_.push_back(sum += 1.0 / std::pow(i + 1.0, 1.07));
    for (double& c : cdf_) c /= sum;
  }
  std::string text(std::mt19937_64& rng, size_t length) const {
    std::string out;
    while (out.size() < length) {
      out += word(rng);
      out += rng() % 9 == 0 ? '\n' : ' ';
    }
    return out;
  }
  const std::string& word(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t i = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// The memory file of `frames` frames, made through the store's import when the kept one is
// missing or of another size.
std::optional<fs::path> search_memory(size_t frames) {
  const fs::path folder =
      fs::temp_directory_path() / ("tolvy-shell-bench-memory-" + std::to_string(frames));
  fs::create_directories(folder);
  {
    auto store = tolvy::store::MemoryStore::open(folder);
    if (!store) {
      std::fprintf(stderr, "cannot open the memory: %s\n", store.error().c_str());
      return std::nullopt;
    }
    tolvy::store::MemoryStore& memory = **store;
    if (memory.stats().first != static_cast<int64_t>(frames)) {
      (void)memory.erase();
      std::printf("making a memory of %zu frames in %s (kept for later runs)\n", frames,
                  folder.c_str());
      std::fflush(stdout);
      const char* apps[] = {"Firefox", "Slack", "Terminal", "Mail", "Files"};
      TextMaker maker;
      std::mt19937_64 rng(1);
      for (size_t made = 0; made < frames;) {
        const size_t batch = std::min<size_t>(frames - made, 100000);
        std::vector<tolvy::store::SyncFrame> items;
        items.reserve(batch);
        for (size_t i = made; i < made + batch; ++i) {
          const double ts = 1.7e9 + 8.0 * static_cast<double>(i);
          items.push_back({"bench-" + std::to_string(i), 0, ts, ts, apps[rng() % 5],
                           maker.word(rng) + " " + maker.word(rng), maker.text(rng, 1500)});
        }
        if (auto done = memory.import(items); !done) {
          std::fprintf(stderr, "import failed: %s\n", done.error().c_str());
          return std::nullopt;
        }
        made += batch;
        std::printf("  %zu frames\n", made);
        std::fflush(stdout);
      }
    }
  }
  // Written out of the log into the file itself, which is all that is copied.
  auto db = tolvy::sqlite::Database::open((folder / tolvy::store::MemoryStore::kFileName).string(),
                                          SQLITE_OPEN_READWRITE);
  if (!db || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) {
    std::fprintf(stderr, "cannot check the memory's log point\n");
    return std::nullopt;
  }
  return folder / tolvy::store::MemoryStore::kFileName;
}

void print_stalls(const Json& stalls) {
  const Json& idle = stalls["idle"];
  std::printf(
      "event loop's longest stall (longest round trip of recorder_status, one call after another):"
      "\n  idle: %.1f ms (p99 %.1f ms) over %d calls\n",
      idle["longest"].get<double>(), idle["p99"].get<double>(), idle["calls"].get<int>());
  for (const Json& search : stalls["searches"]) {
    std::printf(
        "  during memory_search '%s' (%.0f ms, %s rows): %.1f ms (p99 %.1f ms) over %d calls\n",
        search["query"].get<std::string>().c_str(), search["ms"].get<double>(),
        search["rows"].dump().c_str(), search["longest"].get<double>(), search["p99"].get<double>(),
        search["calls"].get<int>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  double idle_seconds = 20.0;
  std::optional<size_t> search_frames;
  bool recording = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--recording") {
      recording = true;
    } else if (arg == "--search") {
      search_frames = 1000000;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        search_frames = std::stoul(argv[++i]);
    } else {
      idle_seconds = std::atof(arg.c_str());
    }
  }
  std::optional<fs::path> memory;
  if (search_frames && !(memory = search_memory(*search_frames))) return 1;

  auto desktop = recording ? tolvy::testing::TestDesktop::start({1600, 1000, true})
                           : tolvy::testing::TestDesktop::start({.tray_host = true});
  fs::path log = desktop->install_url_recorder();
  if (memory) {
    const fs::path data = desktop->home() / ".local/share/Tolvy";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::copy_file(*memory, data / tolvy::store::MemoryStore::kFileName);
  }
  tolvy::testing::XServer x(desktop->display());

  auto started = std::chrono::system_clock::now();
  tolvy::testing::Child program({TOLVY_E2E}, desktop->environment(), desktop->home() / "out.txt");
  std::optional<Json> ready;
  if (!tolvy::testing::wait_until([&] { return (ready = ready_report(log)).has_value(); }, 120s)) {
    std::fprintf(stderr, "the page did not report\n");
    return 1;
  }
  double start_ms = std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
  double first_answer_ms = (*ready)["firstAnswer"].get<double>() - start_ms;
  std::vector<double> latencies = (*ready)["latencies"].get<std::vector<double>>();
  if (memory && !(*ready)["stalls"].is_object()) {
    std::fprintf(stderr, "the page measured no stalls\n");
    return 1;
  }

  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (recording) {
    // The program at rest with recording on, its window shown on a screen that stays the same:
    // a minute for the first frames to be stored, then its own process alone (the web engine's
    // processes apart, as they would idle the same without the recorder).
    std::this_thread::sleep_for(60s);
    ProcStat own_before = all_processes()[program.pid()];
    auto own_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    ProcStat own_after = all_processes()[program.pid()];
    double own_elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - own_from).count();
    std::printf(
        "at rest recording a 1600 x 1000 screen, over %.0f s: the program's own process %.3f %% "
        "of a core\n",
        own_elapsed,
        100.0 * static_cast<double>(own_after.cpu_ticks - own_before.cpu_ticks) / ticks_per_second /
            own_elapsed);
  }

  // Recording paused from the tray (the menu's middle item), so that what is measured is the
  // shell's own idling rather than the recorder's ticks; then the window hidden as after a
  // close, and a moment to settle.
  std::optional<std::pair<int, int>> icon;
  tolvy::testing::wait_until([&] { return (icon = x.tray_icon(program.pid())).has_value(); }, 60s);
  if (icon) {
    x.click(icon->first, icon->second);
    tolvy::testing::wait_until([&] { return x.menu_shown(); }, 30s);
    x.tap({"Up"});
    x.tap({"Up"});
    x.tap({"Return"});
    tolvy::testing::wait_until([&] { return !x.menu_shown(); }, 30s);
  }
  std::optional<tolvy::testing::ClientWindow> main = x.find("main", program.pid());
  if (main) x.request_close(main->id);
  tolvy::testing::wait_until(
      [&] {
        std::optional<tolvy::testing::ClientWindow> now = x.find("main", program.pid());
        return !now || !now->viewable;
      },
      30s);
  std::this_thread::sleep_for(5s);
  long page_size = sysconf(_SC_PAGESIZE);
  ProcStat before = tree(program.pid());
  auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  ProcStat after = tree(program.pid());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  double cpu_percent =
      100.0 * static_cast<double>(after.cpu_ticks - before.cpu_ticks) / ticks_per_second / elapsed;

  std::printf("process start to the page's first answered command: %.0f ms\n", first_answer_ms);
  double total = 0;
  for (double latency : latencies) total += latency;
  // The page's clock has a resolution of a millisecond: the mean of the whole run says more.
  std::printf(
      "recorder_status round trip from the page (%zu calls): p50 %.0f ms, p99 %.0f ms, mean "
      "%.3f ms\n",
      latencies.size(), percentile(latencies, 0.50), percentile(latencies, 0.99),
      total / static_cast<double>(latencies.size()));
  std::printf("idle CPU with the window hidden, over %.0f s: %.3f %% of a core\n", elapsed,
              cpu_percent);
  std::printf(
      "memory with the page loaded (program and web engine): resident %.1f MiB, proportional "
      "%.1f MiB\n",
      static_cast<double>(after.rss_pages) * page_size / (1024.0 * 1024.0),
      static_cast<double>(after.pss_kib) / 1024.0);
  if (memory) print_stalls((*ready)["stalls"]);
  return 0;
}
