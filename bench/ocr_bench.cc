// Recognition accuracy on a corpus of screens with known text, built on a private Xvfb desktop
// with openbox: for each screen the character error rate and word recall of the program's
// region-by-region recognition and, on the same image, of the stock `tesseract` command-line
// program (when installed), with the wall and processor time of each. Ours is timed as the
// recorder runs it, with its engine started: the middle of three reads after a first one.
//
//   ocr_bench
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "platform/virtual_desktop.h"
#include "recognition/regions.h"
#include "screens.h"
#include "text_measures.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The command line's language option for the user's languages: "en:is" → "eng+isl".
std::string cli_languages(const std::string& languages) {
  std::string out;
  std::istringstream list(languages);
  for (std::string code; std::getline(list, code, ':');) {
    out += (out.empty() ? "" : "+") + std::string(code == "is" ? "isl" : "eng");
  }
  return out;
}

// Processor time used so far by this process (all its threads) or by its ended children.
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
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
  const std::string icelandic = icelandic_sentences(), icelandic_page = icelandic_minutes();

  // A developer's terminal: a long listing in the colours of the shell's defaults (directories,
  // scripts, archives, images and links), names with underscores, hyphens and dots.
  const fs::path listing = folder / "site";
  fs::create_directories(listing);
  shell_output(
      "cd '" + listing.string() +
      "' && mkdir -p node_modules client_photos build-output test_data src && "
      "for f in budget_2024.xlsx README.md package-lock.json notes_2024-03-01.txt "
      "my-app.config.json Makefile release-1.2.0.tar.gz site_backup.zip logs-2024-03.tar.xz "
      "logo-dark.png header_bg.jpg deploy.sh run_tests.py backup-db.sh; do "
      "truncate -s $(( $(printf %s \"$f\" | cksum | cut -c1-4) )) \"$f\"; done && "
      "chmod +x deploy.sh run_tests.py backup-db.sh && ln -sf release-1.2.0.tar.gz latest && "
      "touch -h -d '2024-03-01 09:30' * && touch -d '2023-11-17 16:05' node_modules test_data");
  std::string long_listing =
      "\033[01;32mdev@tolvy\033[0m:\033[01;34m~/projects/site\033[0m$ ls -l\n" +
      shell_output("cd '" + listing.string() +
                   "' && eval \"$(dircolors -b)\" && TZ=UTC LC_ALL=C ls -l --color=always") +
      "\033[01;32mdev@tolvy\033[0m:\033[01;34m~/projects/site\033[0m$ du -sh node_modules\n"
      "4.0K\tnode_modules\n";
  // Command lines and code in a terminal: a coloured prompt, commands with options and paths, the
  // punctuation of code.
  std::string prompt = "\033[01;32mdev@tolvy\033[0m:\033[01;34m~/projects/site\033[0m$ ";
  std::string code_session =
      prompt + "git status --short\n" +
      " M src/app_config.py\n"
      "?? notes/todo-list.md\n" +
      prompt + "grep -rn \"max_retries\" src/\n" +
      "src/app_config.py:12:    max_retries = int(os.environ.get(\"MAX_RETRIES\", \"3\"))\n" +
      prompt + "cat src/app_config.py\n" +
      "import json\n"
      "import os\n"
      "\n"
      "def load_config(path=\"config/default.json\"):\n"
      "    with open(path, encoding=\"utf-8\") as f:\n"
      "        data = json.load(f)\n"
      "    return {k: v for k, v in data.items() if not k.startswith(\"_\")}\n"
      "\n"
      "if __name__ == \"__main__\":\n"
      "    print(load_config()[\"db_host\"])\n" +
      prompt + "make test-all && ./run_tests.py --verbose -k test_login\n" +
      "tests/test_auth.py::test_login_with_token PASSED\n"
      "tests/test_auth.py::test_login_expired FAILED\n" +
      prompt + "export PATH=$HOME/.local/bin:$PATH; cd ../api-server\n";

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
  // A shop's table of products and prices, its header white on dark.
  std::string table_text = "Products\n",
              table_html =
                  "<html><body style='margin:0;font-family:sans-serif;font-size:15px'>"
                  "<div style='padding:16px 24px'><h2 style='font-size:22px'>Products</h2>"
                  "<table style='border-collapse:collapse'><tr style='background:#2b2d42;"
                  "color:white'>";
  for (const char* head : {"Product", "Item no.", "Stock", "Price"}) {
    table_html += std::string("<th style='padding:6px 18px;text-align:left'>") + head + "</th>";
    table_text += std::string(table_text.back() == '\n' ? "" : " ") + head;
  }
  table_html += "</tr>";
  table_text += "\n";
  const std::vector<std::array<const char*, 4>> products = {
      {"Wool blanket, grey", "WB-2041", "12", "$89.00"},
      {"Coffee mug 350 ml", "CM-350", "148", "$12.50"},
      {"Desk lamp LED", "DL-7731", "0", "$45.99"},
      {"Notebook A5, dotted", "NB-A5D", "320", "$6.75"},
      {"USB-C cable 2 m", "UC-2000", "76", "$14.20"},
      {"Backpack 25 L", "BP-25", "9", "$129.00"},
      {"Water bottle 0.7 L", "WT-070", "54", "$24.95"},
      {"Headphones, wireless", "HW-900", "17", "$199.00"},
  };
  for (size_t i = 0; i < products.size(); ++i) {
    table_html += std::string("<tr style='background:") + (i % 2 ? "#f1f3f5" : "white") + "'>";
    std::string row;
    for (const char* cell : products[i]) {
      table_html += std::string("<td style='padding:6px 18px'>") + cell + "</td>";
      row += (row.empty() ? "" : " ") + std::string(cell);
    }
    table_html += "</tr>";
    table_text += row + "\n";
  }
  table_html += "</table><p>Prices include VAT. Orders over $50 ship free.</p></div></body></html>";
  table_text += "Prices include VAT. Orders over $50 ship free.\n";

  // Stacked windows are laid out so that no text lies under a window above: what each window
  // holds is then exactly what can be seen.
  std::vector<Screen> screens = {
      {"dark terminal, manual page",
       "en",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(40))},
       "en:is"},
      {"light editor",
       "en",
       {terminal("Editor", "100x38+40+20", "11", "white", "black", prose(90, 36))}},
      {"large type over a dark window",
       "en",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(18)),
        terminal("Question", "34x3+420+450", "18", "gray95", "black",
                 "Remember the afternoon meeting\nwith the design team today\n")}},
      {"GTK dialog over a dark window",
       "en",
       {terminal("Manual", "110x42+0+0", "10", "black", "gray90", manual(18)),
        dialog("Question", 400, 420, "Save the changes to the report?",
               "The changes will be lost when the window is closed.")}},
      {"web page", "en", {page("Browser", 0, 0, 1100, 760, page_html, page_text)}},
      {"overlapping windows",
       "en",
       {terminal("Left", "70x30+0+0", "11", "white", "black", prose(68, 14)),
        terminal("Right", "60x12+560+400", "11", "lightyellow", "black",
                 "Quarterly report draft\nRevenue grew by twelve percent\nCosts stayed flat\n")}},
      {"small 9-pt text",
       "en",
       {terminal("Small", "120x30+0+0", "9", "white", "black", prose(90, 28))}},
      // The recorder benchmark's screen of text, the window within the display so that all of
      // its text can be seen.
      {"full screen of text",
       "en",
       {terminal("License", "158x45+0+0", "10", "white", "black",
                 shell_output("fmt -w 156 /usr/share/common-licenses/GPL-3 | sed -n '152,196p'"))},
       "en:is"},
      {"Icelandic text",
       "is",
       {terminal("Texti", "90x8+60+60", "14", "white", "black", icelandic)}},
      {"coloured long listing",
       "en",
       {coloured(terminal("Listing", "100x30+20+20", "11", "black", "gray90", long_listing))},
       "en:is"},
      {"command lines and code",
       "en",
       {coloured(terminal("Shell", "100x30+40+30", "11", "black", "gray90", code_session))}},
      // The light window crosses the dark one's right and bottom edges; the dark one's lines end
      // before it.
      {"light over dark, overlapping",
       "en",
       {terminal("Build", "100x32+0+0", "10", "black", "gray90", prose(56, 31)),
        terminal("Notes", "62x14+560+380", "11", "white", "black",
                 "Meeting notes for Thursday\nThe release moves to the second week of May\n"
                 "Anna checks the translations before Friday\nThe server upgrade needs a "
                 "maintenance window\nBook the large room for the planning day\nSend the "
                 "invoice to the customer in Akureyri\nAsk about the new laptops for the "
                 "support team\nThe backup ran every night this week\n")}},
      {"Icelandic, English first",
       "en:is",
       {terminal("Fundargerð", "96x14+40+40", "12", "white", "black", icelandic_page)},
       "en"},
      {"web page, table of prices", "en", {page("Shop", 0, 0, 900, 600, table_html, table_text)}},
  };

  for (Screen& screen : whole_displays(folder)) screens.push_back(std::move(screen));

  if (const char* only = getenv("TOLVY_BENCH_ONLY")) {  // screens whose name holds one of these
    std::vector<std::string> wanted;                    // separated by "|"
    std::istringstream list(only);
    for (std::string part; std::getline(list, part, '|');) wanted.push_back(part);
    std::erase_if(screens, [&](const Screen& s) {
      return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& part) {
        return std::string(s.name).find(part) != std::string::npos;
      });
    });
  }
  // Processor time beside wall time: on a busy machine it varies far less.
  std::printf("%-30s %7s %8s %8s %7s | %7s %8s %8s %7s\n", "screen", "CER", "recall", "wall ms",
              "cpu ms", "CLI CER", "recall", "wall ms", "cpu ms");
  std::vector<std::string> compared;  // lines of the table of languages
  for (const Screen& screen : screens) {
    std::string truth;
    bool shown = false;
    std::vector<int> pids = show_windows(**desktop, **source, folder, screen.windows, shown);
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
    set_user_languages(screen.languages);
    auto regions = recognition::screen_regions((*captures)[0], *windows);
    std::string ours = recognition::recognise_regions((*captures)[0].image, regions);
    std::vector<double> walls, cpus;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      double cpu_start = cpu_ms(RUSAGE_SELF);
      ours = recognition::recognise_regions((*captures)[0].image, regions);
      walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpus.push_back(cpu_ms(RUSAGE_SELF) - cpu_start);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    const double ours_ms = walls[1], ours_cpu = cpus[1];
    if (screen.compare != nullptr) {  // the same screen for a user of other languages
      set_user_languages(screen.compare);
      std::string other = recognition::recognise_regions((*captures)[0].image, regions);
      auto start = Clock::now();
      double cpu_start = cpu_ms(RUSAGE_SELF);
      other = recognition::recognise_regions((*captures)[0].image, regions);
      char line[256];
      std::snprintf(line, sizeof line, "%-30s %-6s %7.2f%% %8.0f %7.0f | %-6s %7.2f%% %8.0f %7.0f",
                    screen.name, screen.languages, 100 * word_recall(truth, ours), ours_ms,
                    ours_cpu, screen.compare, 100 * word_recall(truth, other),
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                    cpu_ms(RUSAGE_SELF) - cpu_start);
      compared.push_back(line);
    }
    unset_user_languages();
    std::string theirs;
    double theirs_ms = 0, theirs_cpu = 0;
    if (cli) {
      fs::path png = folder / "screen.png";
      std::vector<uint8_t> bytes = capture::encode_png_width((*captures)[0].image, 2560);
      std::ofstream(png, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      auto start = Clock::now();
      double cpu_start = cpu_ms(RUSAGE_CHILDREN);
      // One thread, as the program reads: the command line's own threads spin while they
      // wait and, beside other work, take many times as long.
      theirs = shell_output("OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' stdout -l " +
                            cli_languages(screen.languages) + " 2>/dev/null");
      theirs_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      theirs_cpu = cpu_ms(RUSAGE_CHILDREN) - cpu_start;
    }
    if (const char* save = getenv("TOLVY_BENCH_SAVE")) {  // the screens, for looking into them
      std::vector<uint8_t> bytes = capture::encode_png_width((*captures)[0].image, 2560);
      std::string name = screen.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '-');
      std::ofstream(fs::path(save) / (name + ".png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      std::ofstream(fs::path(save) / (name + ".txt")) << truth;
      // The capture as it is read, and its regions, for ocr_replay.
      const capture::RgbaImage& image = (*captures)[0].image;
      std::ofstream raw(fs::path(save) / (name + ".rgba"), std::ios::binary);
      raw << image.width << ' ' << image.height << '\n';
      raw.write(reinterpret_cast<const char*>(image.pixels.data()),
                std::streamsize(image.pixels.size()));
      std::ofstream parts(fs::path(save) / (name + ".regions"));
      parts << screen.languages << '\n';
      for (const recognition::ScreenRegion& region : regions) {
        for (const capture::Bounds& part : region.parts) {
          parts << part.x << ' ' << part.y << ' ' << part.w << ' ' << part.h << ' ';
        }
        parts << '\n';
      }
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
  if (!compared.empty()) {
    std::printf(
        "\nthe same screens read for other languages (ours, middle of three and one read)\n");
    std::printf("%-30s %-6s %8s %8s %7s | %-6s %8s %8s %7s\n", "screen", "langs", "recall",
                "wall ms", "cpu ms", "langs", "recall", "wall ms", "cpu ms");
    for (const std::string& line : compared) std::printf("%s\n", line.c_str());
  }
  return 0;
}
