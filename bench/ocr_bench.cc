// Recognition accuracy on a corpus of screens with known text, built on a private Xvfb desktop
// with openbox: for each screen the character error rate and word recall of the program's
// region-by-region recognition and, on the same image, of the stock `tesseract` command-line
// program (when installed), with the wall and processor time of each. Ours is timed as the
// recorder runs it, with its engines started: the middle of three reads after a first one.
//
//   ocr_bench
#include <stdlib.h>
#include <sys/resource.h>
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

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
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

// The lines of the text, each with its white space made single spaces; blank ones left out.
std::vector<std::string> words_of_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string flat;
    for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
    if (!flat.empty()) out.push_back(flat);
  }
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

// A window of known text. Its command's "{file}" is the path of a file holding `content`.
struct Window {
  std::string title;
  std::vector<std::string> command;
  std::string text;  // what it shows, as read top to bottom
  std::string content = {};
};

// A terminal showing `text`, placed (columns x rows + x + y) and coloured as asked.
Window terminal(std::string title, std::string geometry, std::string font_size,
                std::string background, std::string foreground, std::string text) {
  std::vector<std::string> command = {"xterm",
                                      "-u8",
                                      "-fa",
                                      "DejaVu Sans Mono",
                                      "-fs",
                                      font_size,
                                      "-bg",
                                      background,
                                      "-fg",
                                      foreground,
                                      "-T",
                                      title,
                                      "-geometry",
                                      geometry,
                                      "+sb",
                                      "-e",
                                      "sh",
                                      "-c",
                                      "printf '\\033[?25l'; cat '{file}'; sleep 600"};
  return Window{title, std::move(command), text, text};
}

// A question dialog of the toolkit at (x, y): its two texts, then its buttons.
Window dialog(std::string title, int x, int y, std::string primary, std::string secondary) {
  return Window{title,
                {TOLVY_OCR_SCREEN_WINDOW, "dialog", title, std::to_string(x), std::to_string(y),
                 primary, secondary},
                primary + "\n" + secondary + "\nCancel OK\n"};
}

// A web page of the given size at (x, y).
Window page(std::string title, int x, int y, int w, int h, std::string html, std::string text) {
  return Window{title,
                {TOLVY_OCR_SCREEN_WINDOW, "page", title, std::to_string(x), std::to_string(y),
                 std::to_string(w), std::to_string(h), "{file}"},
                std::move(text),
                std::move(html)};
}

struct Screen {
  const char* name;
  const char* language;         // recognition data for both sides
  std::vector<Window> windows;  // bottom first; the last has the focus
};

// Processor time used so far by this process (all its threads) or by its ended children.
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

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
  tolvy::testing::TempFolder temp("tolvy-ocr-bench");
  const fs::path& folder = temp.path();
  const bool cli = !shell_output("command -v tesseract").empty();
  // A private session bus for the toolkit's windows, stopped with the desktop.
  const std::string bus = "unix:path=" + (folder / "bus").string();
  (void)(*desktop)->spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);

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
  // A page as a browser shows one: a dark bar of links, a heading, paragraphs, a list, a button.
  std::string page_text,
      page_html =
          "<html><body style='margin:0;font-family:sans-serif;font-size:15px'>"
          "<div style='background:#1d3557;color:white;padding:10px 24px;font-size:14px'>";
  for (const char* link : {"Home", "News", "Downloads", "Support", "Contact"}) {
    page_html += std::string("<span style='margin-right:28px'>") + link + "</span>";
    page_text += std::string(page_text.empty() ? "" : " ") + link;
  }
  page_html += "</div><div style='padding:8px 24px'><h1 style='font-size:28px'>";
  const std::string heading = "Terms of the license";
  page_html += heading + "</h1>";
  page_text += "\n" + heading + "\n";
  std::vector<std::string> lines = words_of_lines(prose(100, 9));
  for (auto [from, to] : {std::pair{0, 5}, std::pair{5, 9}}) {
    std::string flat;
    for (int i = from; i < to && i < int(lines.size()); ++i)
      flat += (flat.empty() ? "" : " ") + lines[i];
    page_html += "<p style='line-height:1.5'>" + flat + "</p>";
    page_text += flat + "\n";
  }
  page_html += "<ul>";
  for (const char* item : {"Conveying verbatim copies", "Protecting the legal rights of users",
                           "Basic permissions", "Acceptance not required"}) {
    page_html += std::string("<li>") + item + "</li>";
    page_text += std::string(item) + "\n";
  }
  page_html +=
      "</ul><button style='font-size:15px;padding:6px 18px'>Accept</button></div></body></html>";
  page_text += "Accept\n";

  // Stacked windows are laid out so that no text lies under a window above: what each window
  // holds is then exactly what can be seen.
  std::vector<Screen> screens = {
      {"dark terminal, manual page",
       "eng",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(40))}},
      {"light editor",
       "eng",
       {terminal("Editor", "100x38+40+20", "11", "white", "black", prose(90, 36))}},
      {"large type over a dark window",
       "eng",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(18)),
        terminal("Question", "34x3+420+450", "18", "gray95", "black",
                 "Remember the afternoon meeting\nwith the design team today\n")}},
      {"GTK dialog over a dark window",
       "eng",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(18)),
        dialog("Question", 400, 420, "Save the changes to the report?",
               "The changes will be lost when the window is closed.")}},
      {"web page", "eng", {page("Browser", 0, 0, 1100, 760, page_html, page_text)}},
      {"overlapping windows",
       "eng",
       {terminal("Left", "70x30+0+0", "11", "white", "black", prose(68, 14)),
        terminal("Right", "60x12+560+400", "11", "lightyellow", "black",
                 "Quarterly report draft\nRevenue grew by twelve percent\nCosts stayed flat\n")}},
      {"small 9-pt text",
       "eng",
       {terminal("Small", "120x30+0+0", "9", "white", "black", prose(90, 28))}},
      // The recorder benchmark's screen of text, the window within the display so that all of
      // its text can be seen.
      {"full screen of text",
       "eng",
       {terminal("License", "158x45+0+0", "10", "white", "black",
                 shell_output("fmt -w 156 /usr/share/common-licenses/GPL-3 | sed -n '152,196p'"))}},
      {"Icelandic text",
       "isl",
       {terminal("Texti", "90x8+60+60", "14", "white", "black", icelandic)}},
  };

  if (const char* only = getenv("TOLVY_BENCH_ONLY")) {  // screens whose name holds this
    std::erase_if(screens, [&](const Screen& s) {
      return std::string(s.name).find(only) == std::string::npos;
    });
  }
  // Processor time beside wall time: on a busy machine it varies far less.
  std::printf("%-30s %7s %8s %8s %7s | %7s %8s %8s %7s\n", "screen", "CER", "recall", "wall ms",
              "cpu ms", "CLI CER", "recall", "wall ms", "cpu ms");
  for (const Screen& screen : screens) {
    std::vector<int> pids;
    std::string truth;
    bool shown = true;
    for (size_t i = 0; i < screen.windows.size(); ++i) {
      const Window& window = screen.windows[i];
      fs::path file = folder / ("window" + std::to_string(i));
      std::ofstream(file) << window.content;
      std::vector<std::string> command = window.command;
      for (std::string& arg : command) {
        if (size_t at = arg.find("{file}"); at != std::string::npos) {
          arg.replace(at, 6, file.string());
        }
      }
      auto pid = (*desktop)->spawn(command);
      if (pid) pids.push_back(*pid);
      shown = shown &&
              tolvy::testing::wait_until(
                  [&] {
                    return capture::focused_window_info(capture::read_desktop(**source)).title ==
                           window.title;
                  },
                  std::chrono::seconds(60));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!shown) {  // a busy machine: no figure rather than a wrong one
      std::printf("%-30s its windows did not show\n", screen.name);
      for (int pid : pids) (*desktop)->stop(pid);
      continue;
    }
    // Top window first, as the regions are read.
    for (auto it = screen.windows.rbegin(); it != screen.windows.rend(); ++it) truth += it->text;
    capture::FocusedWindow focused = capture::focused_window_info(capture::read_desktop(**source));
    auto captures = capture::capture_screens(**source, capture::read_desktop(**source), focused);
    auto windows = (**source).windows();
    if (!captures || captures->empty() || !windows) continue;
    // The recognition language follows the message locale, set only while recognising.
    setenv("LC_MESSAGES", screen.language == std::string("isl") ? "is_IS.UTF-8" : "en_US.UTF-8", 1);
    auto regions = capture::screen_regions((*captures)[0], *windows);
    std::string ours = capture::recognise_regions((*captures)[0].image, regions);
    std::vector<double> walls, cpus;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      double cpu_start = cpu_ms(RUSAGE_SELF);
      ours = capture::recognise_regions((*captures)[0].image, regions);
      walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpus.push_back(cpu_ms(RUSAGE_SELF) - cpu_start);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    const double ours_ms = walls[1], ours_cpu = cpus[1];
    unsetenv("LC_MESSAGES");  // a locale that is not installed would reach the next terminals
    std::string theirs;
    double theirs_ms = 0, theirs_cpu = 0;
    if (cli) {
      fs::path png = folder / "screen.png";
      std::vector<uint8_t> bytes = capture::encode_png_width((*captures)[0].image, 2560);
      std::ofstream(png, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      auto start = Clock::now();
      double cpu_start = cpu_ms(RUSAGE_CHILDREN);
      // One thread, as the program's engines run: the command line's own threads spin while they
      // wait and, beside other work, take many times as long.
      theirs = shell_output("OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' stdout -l " +
                            screen.language + " 2>/dev/null");
      theirs_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      theirs_cpu = cpu_ms(RUSAGE_CHILDREN) - cpu_start;
    }
    if (getenv("TOLVY_BENCH_SHOW") != nullptr) {  // the texts, for looking into a figure
      std::fprintf(stderr, "--- %s\ntruth:\n%s\nours:\n%s\ncommand line:\n%s\n", screen.name,
                   truth.c_str(), ours.c_str(), theirs.c_str());
    }
    std::printf("%-30s %6.2f%% %7.2f%% %8.0f %7.0f | ", screen.name,
                100 * char_error_rate(truth, ours), 100 * word_recall(truth, ours), ours_ms,
                ours_cpu);
    if (cli) {
      std::printf("%6.2f%% %7.2f%% %8.0f %7.0f\n", 100 * char_error_rate(truth, theirs),
                  100 * word_recall(truth, theirs), theirs_ms, theirs_cpu);
    } else {
      std::printf("%7s %8s %8s %7s\n", "n/a", "n/a", "n/a", "n/a");
    }
    std::fflush(stdout);
    for (int pid : pids) (*desktop)->stop(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return 0;
}
