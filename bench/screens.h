// Screens that real programs draw on a private desktop, each with the text it shows: the windows
// of the recognition benches and the whole displays that the recorder benchmark reads too.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "capture/capture.h"
#include "platform/virtual_desktop.h"

namespace tolvy {

// The lines of the text, each with its white space made single spaces; blank ones left out.
inline std::vector<std::string> words_of_lines(const std::string& text) {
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

// A window of known text. Its command's "{file}" is the path of a file holding `content`.
struct Window {
  std::string title;
  std::vector<std::string> command;
  std::string text;  // what it shows, as read top to bottom
  std::string content = {};
};

// A terminal showing `text`, placed (columns x rows + x + y) and coloured as asked; it stays open
// for three hours, as long as the longest run of the recorder benchmark.
inline Window terminal(std::string title, std::string geometry, std::string font_size,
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
                                      "printf '\\033[?25l'; cat '{file}'; sleep 10800"};
  return Window{title, std::move(command), text, text};
}

// A question dialog of the toolkit at (x, y): its two texts, then its buttons.
inline Window dialog(std::string title, int x, int y, std::string primary, std::string secondary) {
  return Window{title,
                {TOLVY_OCR_SCREEN_WINDOW, "dialog", title, std::to_string(x), std::to_string(y),
                 primary, secondary},
                primary + "\n" + secondary + "\nCancel OK\n"};
}

// A web page of the given size at (x, y).
inline Window page(std::string title, int x, int y, int w, int h, std::string html,
                   std::string text) {
  return Window{title,
                {TOLVY_OCR_SCREEN_WINDOW, "page", title, std::to_string(x), std::to_string(y),
                 std::to_string(w), std::to_string(h), "{file}"},
                std::move(text),
                std::move(html)};
}

// A window of the toolkit's text view at (x, y), w × h, showing `text`.
inline Window text_window(std::string title, int x, int y, int w, int h, std::string text) {
  return Window{title,
                {TOLVY_OCR_SCREEN_WINDOW, "text", title, std::to_string(x), std::to_string(y),
                 std::to_string(w), std::to_string(h), "{file}"},
                text,
                text};
}

// The browser showing a page as an application window filling the display; its title is the
// page's. Its profile lives in `profile`.
inline Window browser(std::string title, const std::string& profile, std::string html,
                      std::string text) {
  return Window{
      title,
      {"sh", "-c",
       "cp '{file}' '{file}.html' && exec chromium --no-sandbox --test-type --no-first-run "
       "--no-default-browser-check --disable-gpu --disable-extensions "
       "--password-store=basic --user-data-dir='" +
           profile + "' --window-position=0,0 --window-size=1280,800 --app='file://{file}.html'"},
      std::move(text),
      std::move(html)};
}

struct Screen {
  const char* name;
  const char* languages;          // the user's languages, first first ("en:is")
  std::vector<Window> windows;    // bottom first; the last has the focus
  const char* compare = nullptr;  // other languages to read the same screen with, for their cost
};

// Recognition follows the user's languages, set only while recognising: LANGUAGE is the list,
// the message locale its first.
inline void set_user_languages(const std::string& languages) {
  setenv("LANGUAGE", languages.c_str(), 1);
  setenv("LC_MESSAGES", languages.rfind("is", 0) == 0 ? "is_IS.UTF-8" : "en_US.UTF-8", 1);
}

inline void unset_user_languages() {
  // A locale that is not installed would reach the next terminals.
  unsetenv("LANGUAGE");
  unsetenv("LC_MESSAGES");
}

// Text without its terminal colours (escape, "[", parameters, a final letter).
inline std::string without_colours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Lines `20` on of the licence text re-filled to `width`, blank ones left out.
inline std::string prose(int width, int lines) {
  return shell_output("fmt -w " + std::to_string(width) +
                      " /usr/share/common-licenses/GPL-3 | sed '/^$/d' | sed -n '20," +
                      std::to_string(19 + lines) + "p'");
}

// Icelandic sentences of everyday life.
inline std::string icelandic_sentences() {
  return "Veðrið í Reykjavík er gott í dag og sólin skín á Esjuna.\n"
         "Þórður keypti brauð og ost í búðinni við höfnina.\n"
         "Fundurinn hefst klukkan þrjú síðdegis í stóra salnum.\n"
         "Ísland er eyja í Norður-Atlantshafi með um fjögur hundruð þúsund íbúa.\n"
         "Börnin léku sér úti í garðinum þangað til það byrjaði að rigna.\n";
}

// A longer Icelandic text, as a bilingual user (English first, then Icelandic) reads one.
inline std::string icelandic_minutes() {
  return "Fundargerð stjórnarfundar 14. mars\n"
         "Mættir voru Guðrún Jónsdóttir formaður, Þórður Ásgeirsson og Sæunn Björk.\n"
         "Formaður setti fundinn og bauð fundarmenn velkomna.\n"
         "Rætt var um fjárhagsáætlun næsta árs og hækkun á leigu húsnæðisins.\n"
         "Samþykkt var að óska eftir tilboðum í viðgerð á þakinu fyrir haustið.\n"
         "Gjaldkeri lagði fram yfirlit yfir tekjur og útgjöld fyrstu þriggja mánaðanna.\n"
         "Tekjur jukust um átta prósent frá fyrra ári en kostnaður stóð í stað.\n"
         "Ákveðið var að halda aðalfund félagsins fimmtudaginn tuttugasta og þriðja maí.\n"
         "Næsti fundur verður haldinn í Hafnarfirði klukkan hálf fimm síðdegis.\n"
         "Fleira var ekki gert og fundi slitið klukkan sex.\n";
}

// The terminal's known text is its content without the colours.
inline Window coloured(Window window) {
  window.text = without_colours(window.content);
  return window;
}

// Whole 1280 × 800 displays as real programs draw them: the browser showing a table, a terminal's
// coloured long listing, a light terminal over a dark one, a terminal full of 8-point type and the
// toolkit's text window in Icelandic. Their files and the browser's profile go in `folder`.
inline std::vector<Screen> whole_displays(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const std::string icelandic = icelandic_sentences(), icelandic_page = icelandic_minutes();
  // A shop's orders, 30 rows, in the browser.
  const char* customers[] = {"Anna Berg",   "Jon Olsen",   "Maria Costa",  "Peter Novak",
                             "Sara Lind",   "Omar Haddad", "Lena Fischer", "Tom Walsh",
                             "Ingrid Dahl", "Luis Moreno"};
  const char* statuses[] = {"Shipped", "Paid", "Pending", "Refunded", "Delivered"};
  std::string orders_text = "Recent orders\n",
              orders_html =
                  "<html><head><title>Orders</title></head>"
                  "<body style='margin:0;font-family:sans-serif;font-size:13px'>"
                  "<div style='padding:4px 24px'><h2 style='font-size:18px;margin:4px 0'>"
                  "Recent orders</h2><table style='border-collapse:collapse'>"
                  "<tr style='background:#2b2d42;color:white'>";
  for (const char* head : {"Order", "Customer", "Date", "Status", "Items", "Total"}) {
    orders_html += std::string("<th style='padding:2px 22px;text-align:left'>") + head + "</th>";
    orders_text += std::string(orders_text.back() == '\n' ? "" : " ") + head;
  }
  orders_html += "</tr>";
  orders_text += "\n";
  for (int i = 0; i < 30; ++i) {
    char date[16], total[16];
    std::snprintf(date, sizeof date, "2024-03-%02d", 1 + i % 28);
    std::snprintf(total, sizeof total, "$%d.%02d", 12 + (i * 37) % 240, (i * 53) % 100);
    const std::vector<std::string> cells = {"#" + std::to_string(10421 + i * 7),
                                            customers[i % 10],
                                            date,
                                            statuses[(i * 3) % 5],
                                            std::to_string(1 + (i * 5) % 9),
                                            total};
    orders_html += std::string("<tr style='background:") + (i % 2 ? "#f1f3f5" : "white") + "'>";
    std::string row;
    for (const std::string& cell : cells) {
      orders_html += "<td style='padding:2px 22px'>" + cell + "</td>";
      row += (row.empty() ? "" : " ") + cell;
    }
    orders_html += "</tr>";
    orders_text += row + "\n";
  }
  orders_html += "</table></div></body></html>";

  // A long listing of 40 lines in the shell's colours, filling the terminal.
  const fs::path big_listing = folder / "photos";
  fs::create_directories(big_listing);
  shell_output("cd '" + big_listing.string() +
               "' && mkdir -p raw_2023 raw_2024 exports thumbs && "
               "for i in $(seq 10 41); do "
               "truncate -s $(( i * 7919 % 90000 )) IMG_20240$(( i % 9 + 1 ))_$i.jpg; done && "
               "truncate -s 2048 convert.sh && chmod +x convert.sh && "
               "touch -h -d '2024-03-01 09:30' * && touch -d '2023-11-17 16:05' raw_2023");
  std::string photo_listing =
      "\033[01;32mdev@tolvy\033[0m:\033[01;34m~/photos\033[0m$ ls -l\n" +
      shell_output("cd '" + big_listing.string() +
                   "' && eval \"$(dircolors -b)\" && TZ=UTC LC_ALL=C ls -l --color=always") +
      "\033[01;32mdev@tolvy\033[0m:\033[01;34m~/photos\033[0m$ \n";
  // A longer text in Icelandic for a window of the toolkit.
  std::string icelandic_document = icelandic_page + "\n" + icelandic +
                                   "\nÞessi texti er skrifaður í ritli og sýndur í glugga.\n";

  return {
      {"chromium, 30 orders",
       "en",
       {browser("Orders", (folder / "chromium").string(), orders_html, orders_text)}},
      {"xterm, listing of 40 lines",
       "en",
       {coloured(terminal("Photos", "158x44+0+0", "10", "black", "gray90", photo_listing))}},
      {"xterm, light over dark",
       "en",
       {terminal("Log", "158x44+0+0", "10", "black", "gray90", prose(60, 42)),
        terminal("Notes", "70x16+560+300", "11", "white", "black",
                 "Meeting notes for Thursday\nThe release moves to the second week of May\n"
                 "Anna checks the translations before Friday\nThe server upgrade needs a "
                 "maintenance window\nBook the large room for the planning day\n")}},
      {"full screen of 8-pt text",
       "en",
       {terminal("Small", "180x55+0+0", "8", "white", "black",
                 shell_output("fmt -w 178 /usr/share/common-licenses/GPL-3 | sed '/^$/d' | "
                              "sed -n '100,153p'"))}},
      {"GTK text, Icelandic", "en:is", {text_window("Skjal", 0, 0, 1280, 760, icelandic_document)}},
  };
}

// Opens a screen's windows, bottom first, each given the file of its content in `folder`, and
// waits until each has the focus. Their process ids; `shown` says whether all showed (on a busy
// machine one may not within a minute).
inline std::vector<int> show_windows(platform::VirtualDesktop& desktop,
                                     platform::CaptureSource& source,
                                     const std::filesystem::path& folder,
                                     const std::vector<Window>& windows, bool& shown) {
  std::vector<int> pids;
  shown = true;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window& window = windows[i];
    std::filesystem::path file = folder / ("window" + std::to_string(i));
    std::ofstream(file) << window.content;
    std::vector<std::string> command = window.command;
    for (std::string& arg : command) {
      for (size_t at; (at = arg.find("{file}")) != std::string::npos;) {
        arg.replace(at, 6, file.string());
      }
    }
    auto pid = desktop.spawn(command);
    if (pid) pids.push_back(*pid);
    shown =
        shown && tolvy::testing::wait_until(
                     [&] {
                       return capture::focused_window_info(capture::read_desktop(source)).title ==
                              window.title;
                     },
                     std::chrono::seconds(60));
  }
  return pids;
}

}  // namespace tolvy
