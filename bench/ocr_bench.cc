// Recognition accuracy on a corpus of screens with known text, built on a private Xvfb desktop
// with openbox: for each screen the character error rate and word recall of the program's
// region-by-region recognition and, on the same image, of the stock `tesseract` command-line
// program (when installed), with the wall time of each.
//
//   ocr_bench
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/image.h"
#include "capture/regions.h"
#include "platform/virtual_desktop.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Words of the text, white space of any kind between them.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Edit distance in bytes over texts with white space made single spaces, against the truth's
// length.
double char_error_rate(const std::string& truth, const std::string& found) {
  const std::string a = joined(words_of(truth)), b = joined(words_of(found));
  std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(row, next);
  }
  return a.empty() ? 0.0 : double(row[b.size()]) / double(a.size());
}

// The share of the truth's words (counted with repeats) that were found.
double word_recall(const std::string& truth, const std::string& found) {
  std::map<std::string, int> seen;
  for (const std::string& word : words_of(found)) ++seen[word];
  size_t hit = 0, total = 0;
  for (const std::string& word : words_of(truth)) {
    ++total;
    if (seen[word] > 0) {
      --seen[word];
      ++hit;
    }
  }
  return total == 0 ? 1.0 : double(hit) / double(total);
}

// A terminal window showing a text file, placed and coloured as asked.
struct Window {
  std::string title;
  std::string geometry;  // columns x rows + x + y
  std::string font_size;
  std::string background, foreground;
  std::string text;
};

struct Screen {
  const char* name;
  const char* language;         // recognition data for both sides
  std::vector<Window> windows;  // bottom first; the last has the focus
};

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace
}  // namespace tolvy

int main() {
  using namespace tolvy;
  auto desktop = platform::VirtualDesktop::start({1280, 800, true});
  if (!desktop) {
    std::fprintf(stderr, "ocr_bench: %s\n", desktop.error().c_str());
    return 1;
  }
  (void)(*desktop)->run({"xsetroot", "-solid", "#336699"});
  auto source = platform::open_capture_source();
  if (!source) return 1;
  std::string pattern = (fs::temp_directory_path() / "tolvy-ocr-bench-XXXXXX").string();
  fs::path folder = mkdtemp(pattern.data());
  const bool cli = !shell_output("command -v tesseract").empty();

  // Texts: a manual page as the terminal prints it, prose, and Icelandic sentences.
  auto manual = [](int lines) {
    std::string text = shell_output(
        "MANWIDTH=100 man grep 2>/dev/null | col -b | sed -e 's/^ *//' "
        "-e '/^$/d' | head -" +
        std::to_string(lines));
    if (text.empty())
      text = shell_output("fmt -w 100 /usr/share/common-licenses/GPL-3 | head -" +
                          std::to_string(lines));
    return text;
  };
  auto prose = [](int width, int lines) {
    return shell_output("fmt -w " + std::to_string(width) +
                        " /usr/share/common-licenses/GPL-3 | sed '/^$/d' | sed -n '20," +
                        std::to_string(19 + lines) + "p'");
  };
  std::string icelandic =
      "Veðrið í Reykjavík er gott í dag og sólin skín á Esjuna.\n"
      "Þórður keypti brauð og ost í búðinni við höfnina.\n"
      "Fundurinn hefst klukkan þrjú síðdegis í stóra salnum.\n"
      "Ísland er eyja í Norður-Atlantshafi með um fjögur hundruð þúsund íbúa.\n"
      "Börnin léku sér úti í garðinum þangað til það byrjaði að rigna.\n";
  // Stacked windows are laid out so that no text lies under a window above: what each window
  // holds is then exactly what can be seen.
  std::vector<Screen> screens = {
      {"dark terminal, manual page",
       "eng",
       {{"Manual", "110x42+0+0", "10", "black", "gray90", manual(40)}}},
      {"light editor", "eng", {{"Editor", "100x38+40+20", "11", "white", "black", prose(90, 36)}}},
      {"dialog over a dark window",
       "eng",
       {{"Manual", "110x42+0+0", "10", "black", "gray90", manual(18)},
        {"Question", "34x3+420+450", "18", "gray95", "black",
         "Remember the afternoon meeting\nwith the design team today\n"}}},
      {"overlapping windows",
       "eng",
       {{"Left", "70x30+0+0", "11", "white", "black", prose(68, 14)},
        {"Right", "60x12+560+400", "11", "lightyellow", "black",
         "Quarterly report draft\nRevenue grew by twelve percent\nCosts stayed flat\n"}}},
      {"small 9-pt text", "eng", {{"Small", "120x30+0+0", "9", "white", "black", prose(90, 28)}}},
      {"Icelandic text", "isl", {{"Texti", "90x8+60+60", "14", "white", "black", icelandic}}},
  };

  if (const char* only = getenv("TOLVY_BENCH_ONLY")) {  // screens whose name holds this
    std::erase_if(screens, [&](const Screen& s) {
      return std::string(s.name).find(only) == std::string::npos;
    });
  }
  std::printf("%-28s %8s %8s %9s | %8s %8s %9s\n", "screen", "CER", "recall", "wall ms", "CLI CER",
              "recall", "wall ms");
  for (const Screen& screen : screens) {
    std::vector<int> pids;
    std::string truth;
    for (size_t i = 0; i < screen.windows.size(); ++i) {
      const Window& window = screen.windows[i];
      fs::path text_file = folder / ("window" + std::to_string(i) + ".txt");
      std::ofstream(text_file) << window.text;
      auto pid =
          (*desktop)->spawn({"xterm", "-u8", "-fa", "DejaVu Sans Mono", "-fs", window.font_size,
                             "-bg", window.background, "-fg", window.foreground, "-T", window.title,
                             "-geometry", window.geometry, "+sb", "-e", "sh", "-c",
                             "printf '\\033[?25l'; cat '" + text_file.string() + "'; sleep 600"});
      if (pid) pids.push_back(*pid);
      platform::wait_until(
          [&] { return capture::focused_window_info(**source).title == window.title; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Top window first, as the regions are read.
    for (auto it = screen.windows.rbegin(); it != screen.windows.rend(); ++it) truth += it->text;
    capture::FocusedWindow focused = capture::focused_window_info(**source);
    auto captures = capture::capture_screens(**source, focused);
    auto windows = (**source).windows();
    if (!captures || captures->empty() || !windows) continue;
    // The recognition language follows the message locale, set only while recognising.
    setenv("LC_MESSAGES", screen.language == std::string("isl") ? "is_IS.UTF-8" : "en_US.UTF-8", 1);
    auto regions = capture::screen_regions((*captures)[0], *windows);
    auto start = Clock::now();
    std::string ours = capture::recognise_regions((*captures)[0].image, regions);
    double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    unsetenv("LC_MESSAGES");  // a locale that is not installed would reach the next terminals
    std::string theirs;
    double theirs_ms = 0;
    if (cli) {
      fs::path png = folder / "screen.png";
      std::vector<uint8_t> bytes = capture::encode_png_width((*captures)[0].image, 2560);
      std::ofstream(png, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      start = Clock::now();
      // One thread, as the program's engines run: the command line's own threads spin while they
      // wait and, beside other work, take many times as long.
      theirs = shell_output("OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' stdout -l " +
                            screen.language + " 2>/dev/null");
      theirs_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (getenv("TOLVY_BENCH_SHOW") != nullptr) {  // the texts, for looking into a figure
      std::fprintf(stderr, "--- %s\ntruth:\n%s\nours:\n%s\ncommand line:\n%s\n", screen.name,
                   truth.c_str(), ours.c_str(), theirs.c_str());
    }
    std::printf("%-28s %7.2f%% %7.2f%% %9.0f | ", screen.name, 100 * char_error_rate(truth, ours),
                100 * word_recall(truth, ours), ours_ms);
    if (cli) {
      std::printf("%7.2f%% %7.2f%% %9.0f\n", 100 * char_error_rate(truth, theirs),
                  100 * word_recall(truth, theirs), theirs_ms);
    } else {
      std::printf("%8s %8s %9s\n", "n/a", "n/a", "n/a");
    }
    std::fflush(stdout);
    for (int pid : pids) (*desktop)->stop(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  fs::remove_all(folder);
  return 0;
}
