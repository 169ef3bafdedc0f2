// The window shell's figures, on a private desktop with the program whose page reports what it
// measured (tolvy_e2e): time from the process start to the page's first answered command,
// round trips of recorder_status from the page (p50, p99), the idle CPU of the program with its
// window hidden, and its resident memory with the page loaded. The program's web engine runs in
// processes of its own; CPU and memory are of the whole process tree.
//
//   shell_bench [idle seconds, default 20]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "shell/gtk/testing/desktop.h"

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

}  // namespace

int main(int argc, char** argv) {
  double idle_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  auto desktop = tolvy::testing::TestDesktop::start({.tray_host = true});
  fs::path log = desktop->install_url_recorder();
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
  long ticks_per_second = sysconf(_SC_CLK_TCK);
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
  return 0;
}
