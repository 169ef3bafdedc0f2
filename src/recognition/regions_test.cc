#include "recognition/regions.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "recognition/internal/regions.h"

namespace tolvy::recognition {
namespace {

using platform::Bounds;
using platform::WindowFacts;

WindowFacts window(Bounds bounds, bool own = false) {
  WindowFacts out;
  out.app = own ? "Tolvy" : "App";
  out.title = "t";
  out.bounds = bounds;
  out.own_process = own;
  return out;
}

ScreenCapture display(uint32_t w, uint32_t h, int32_t x = 0) {
  ScreenCapture out;
  out.image = RgbaImage{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
  out.x = x;
  out.w = w;
  out.h = h;
  return out;
}

using Parts = std::vector<std::vector<uint32_t>>;

std::vector<Parts> parts_of(const std::vector<ScreenRegion>& regions) {
  std::vector<Parts> out;
  for (const ScreenRegion& region : regions) {
    Parts parts;
    for (const Bounds& r : region.parts) parts.push_back({uint32_t(r.x), uint32_t(r.y), r.w, r.h});
    out.push_back(parts);
  }
  return out;
}

TEST(ScreenRegionsTest, VisiblePartOfEachWindowTopFirstThenTheRest) {
  struct Case {
    const char* what;
    std::vector<WindowFacts> windows;
    std::vector<Parts> regions;
  };
  WindowFacts minimised = window({0, 0, 800, 600});
  minimised.minimized = true;
  WindowFacts elsewhere = window({0, 0, 800, 600});
  elsewhere.other_desktop = true;
  const Case cases[] = {
      {"no windows: the whole display", {}, {{{0, 0, 800, 600}}}},
      {"a dialog over a full window",
       {window({200, 100, 400, 300}), window({0, 0, 800, 600})},
       {{{200, 100, 400, 300}},
        {{0, 0, 800, 100}, {0, 100, 200, 300}, {600, 100, 200, 300}, {0, 400, 800, 200}}}},
      {"the program's window hides what lies under it and is no region",
       {window({0, 0, 400, 600}, true), window({0, 0, 800, 600})},
       {{{400, 0, 400, 600}}}},
      {"a window wholly under another is no region",
       {window({0, 0, 800, 600}), window({10, 10, 100, 100})},
       {{{0, 0, 800, 600}}}},
      {"minimised and other desktops count for nothing",
       {minimised, elsewhere, window({0, 0, 800, 300})},
       {{{0, 0, 800, 300}}, {{0, 300, 800, 300}}}},
      {"windows beyond the display are clipped; slivers are left out",
       {window({-100, -100, 300, 200}), window({795, 0, 100, 600})},
       {{{0, 0, 200, 100}}, {{200, 0, 595, 100}, {0, 100, 795, 500}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parts_of(screen_regions(display(800, 600), c.windows)), c.regions) << c.what;
  }
  // A display to the right of the first: desktop coordinates are moved onto its image.
  EXPECT_EQ(parts_of(screen_regions(display(800, 600, 800), {window({1000, 0, 800, 600})})),
            (std::vector<Parts>{{{200, 0, 600, 600}}, {{0, 0, 200, 600}}}));
}

// Text drawn with the system's fonts, for recognition with known text.
class Canvas {
 public:
  Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)) {
    cr_ = cairo_create(surface_);
  }
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  void fill(int x, int y, int w, int h, double shade) {
    cairo_set_source_rgb(cr_, shade, shade, shade);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  // `text` is markup where `marked` (<b>bold</b>, <span foreground="#5c5cff">colour</span>).
  void text(int x, int y, const char* font, const char* text, double shade, bool marked = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    if (marked) {
      pango_layout_set_markup(layout, text, -1);
    } else {
      pango_layout_set_text(layout, text, -1);
    }
    cairo_set_source_rgb(cr_, shade, shade, shade);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout);
    pango_font_description_free(description);
    g_object_unref(layout);
  }
  RgbaImage image() {
    cairo_surface_flush(surface_);
    const int w = cairo_image_surface_get_width(surface_);
    const int h = cairo_image_surface_get_height(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const uint8_t* data = cairo_image_surface_get_data(surface_);
    RgbaImage out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* from = data + y * stride + x * 4;  // B, G, R, unused
        uint8_t* to = &out.pixels[(size_t(y) * w + x) * 4];
        to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = 255;
      }
    }
    return out;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// What is read of the image as one window that fills the display.
std::string read_as_one_window(const RgbaImage& image) {
  ScreenCapture capture = display(image.width, image.height);
  capture.image = image;
  return recognise_regions(image,
                           screen_regions(capture, {window({0, 0, image.width, image.height})}));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Whether each of the pieces is somewhere in the text; those that are not, when one is not.
testing::AssertionResult holds_all(const std::string& text,
                                   std::initializer_list<const char*> pieces) {
  std::string missing;
  for (const char* piece : pieces) {
    if (text.find(piece) == std::string::npos)
      missing += std::string(missing.empty() ? "" : ", ") + piece;
  }
  if (missing.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << missing << " not in: " << text;
}

TEST(RecogniseRegionsTest, ReadsADialogOverADarkWindowAndSmallText) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  Canvas canvas(900, 520);
  // A dark terminal with light text of a small size, and a light dialog in large type over it.
  canvas.fill(0, 0, 900, 520, 0.1);
  canvas.text(12, 10, "Monospace 9", "grep searches input files for lines containing a match",
              0.85);
  canvas.text(12, 440, "Monospace 9", "the exit status is zero when a line is selected", 0.85);
  canvas.fill(250, 160, 520, 150, 0.97);
  canvas.text(270, 205, "Sans 20", "Remember the afternoon meeting", 0.05);
  ScreenCapture capture = display(900, 520);
  capture.image = canvas.image();
  auto regions = screen_regions(capture, {window({250, 160, 520, 150}), window({0, 0, 900, 520})});
  std::string text = lower(recognise_regions(capture.image, regions));
  EXPECT_TRUE(holds_all(
      text, {"remember", "afternoon", "meeting", "searches", "containing", "selected", "status"}));
  // The window on top is read first.
  EXPECT_LT(text.find("afternoon"), text.find("searches")) << text;
  // Handed over, the capture reads alike, and its pixels are let go.
  RgbaImage handed = capture.image;
  EXPECT_EQ(lower(recognise_regions(std::move(handed), regions)), text);
  EXPECT_TRUE(handed.pixels.empty());
}

TEST(RecogniseRegionsTest, UnchangedPartsAreTakenFromTheMemory) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // Two windows side by side; then the right one changes.
  auto screen = [](const char* right) {
    Canvas canvas(800, 300);
    canvas.fill(0, 0, 800, 300, 0.97);
    canvas.text(20, 40, "Sans 14", "Quarterly report draft", 0.05);
    canvas.fill(400, 0, 400, 300, 0.15);
    canvas.text(420, 40, "Sans 14", right, 0.9);
    ScreenCapture capture = display(800, 300);
    capture.image = canvas.image();
    return capture;
  };
  ScreenCapture before = screen("Costs stayed flat"), after = screen("Revenue grew today");
  const std::vector<WindowFacts> windows = {window({0, 0, 400, 300}), window({400, 0, 400, 300})};
  const auto regions = screen_regions(before, windows);
  RecognitionMemory memory;
  const std::string first = recognise_regions(before.image, regions, &memory);
  EXPECT_EQ(memory.reused(), 0u);
  EXPECT_NE(lower(first).find("costs"), std::string::npos) << first;
  // The same pixels again: nothing is read, the text is the same.
  EXPECT_EQ(recognise_regions(before.image, regions, &memory), first);
  const size_t pieces = memory.reused();
  EXPECT_GE(pieces, 2u);
  // One window changed: only its pieces are read, and the text is what a fresh read gives.
  const std::string changed = recognise_regions(after.image, regions, &memory);
  EXPECT_EQ(changed, recognise_regions(after.image, regions));
  EXPECT_NE(lower(changed).find("revenue"), std::string::npos) << changed;
  EXPECT_GT(memory.reused(), 0u);
  EXPECT_LT(memory.reused(), pieces);
}

TEST(RecogniseRegionsTest, AScrolledWindowReadsOnlyItsNewLines) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  const std::vector<std::string> lines = {
      "cargo build finished in four seconds",   "running the unit tests of the parser",
      "all tests passed without a warning",     "deploying the release to the server",
      "the server answered with a new version", "restarting the workers one by one"};
  // A dark terminal showing lines [first, first + 5) of the log.
  auto screen = [&](size_t first) {
    Canvas canvas(640, 200);
    canvas.fill(0, 0, 640, 200, 0.1);
    for (size_t i = 0; i < 5; ++i) {
      canvas.text(12, 8 + 36 * int(i), "Monospace 12", lines[first + i].c_str(), 0.9);
    }
    ScreenCapture capture = display(640, 200);
    capture.image = canvas.image();
    return capture;
  };
  const ScreenCapture before = screen(0), after = screen(1);
  const auto regions = screen_regions(before, {window({0, 0, 640, 200})});
  RecognitionMemory memory;
  const std::string first = recognise_regions(before.image, regions, &memory);
  EXPECT_EQ(memory.reused(), 0u);
  // Scrolled by a line: the four lines that moved up come from the memory, the new one is read.
  const std::string scrolled = recognise_regions(after.image, regions, &memory);
  EXPECT_EQ(memory.reused(), 4u);
  EXPECT_EQ(scrolled, recognise_regions(after.image, regions));
  const std::string text = lower(scrolled);
  EXPECT_EQ(text.find("cargo"), std::string::npos) << text;
  EXPECT_LT(text.find("parser"), text.find("workers")) << text;
}

TEST(RecogniseRegionsTest, UnderscoresOfATerminalAreRead) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // A dark terminal's lines a cell apart, so that an underscore at the foot of one line nearly
  // touches the next: read as a page, some come out as spaces.
  const char* lines[] = {
      "$ git status --short",
      " M src/app_config.py",
      "$ grep -rn max_retries src/",
      "src/app_config.py:12:    max_retries = int(os.environ.get(\"MAX_RETRIES\", \"3\"))",
      "$ make test-all && ./run_tests.py --verbose -k test_login",
      "tests/test_auth.py::test_login_with_token PASSED",
      "tests/test_auth.py::test_login_expired FAILED",
  };
  Canvas canvas(900, 200);
  canvas.fill(0, 0, 900, 200, 0.0);
  for (int i = 0; i < 7; ++i) canvas.text(4, 8 + 19 * i, "DejaVu Sans Mono 11", lines[i], 0.9);
  const std::string text = read_as_one_window(canvas.image());
  EXPECT_TRUE(holds_all(text, {"src/app_config.py:12:", "max_retries", "./run_tests.py",
                               "tests/test_auth.py::test_login_with_token"}));
}

TEST(RecogniseRegionsTest, PromptsAndDoubledUnderscoresOfATerminalAreRead) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // A prompt's `$` after a word in bold (the network gives an s), a full stop with no space after
  // it (read as a page, with one), and a monospace font's underscores side by side, which make one
  // stroke.
  const char* lines[] = {
      "<span foreground=\"#00ff00\"><b>dev@tolvy</b></span>:<span "
      "foreground=\"#5c5cff\"><b>~/projects/site</b></span>$ git status --short",
      "import json",
      "        data = json.load(f)",
      "if __name__ == \"__main__\":",
      "    print(load_config()[\"db_host\"])",
      "<span foreground=\"#00ff00\"><b>dev@tolvy</b></span>:<span "
      "foreground=\"#5c5cff\"><b>~/projects/site</b></span>$ cat src/app_config.py",
  };
  Canvas canvas(900, 140);
  canvas.fill(0, 0, 900, 140, 0.0);
  for (int i = 0; i < 6; ++i) {
    canvas.text(4, 8 + 19 * i, "DejaVu Sans Mono 11", lines[i], 0.9, true);
  }
  const std::string text = read_as_one_window(canvas.image());
  EXPECT_TRUE(holds_all(text, {"~/projects/site$ git", "~/projects/site$ cat", "json.load(f)",
                               "if __name__ ==", "\"__main__\":"}));
}

// The text's lines, split at line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(RecogniseRegionsTest, AWindowOfTinyTextIsReadLineByLineWithItsPunctuation) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // A terminal too large to be read three times its size, its lines ending in full stops and
  // colons.
  const char* lines[] = {
      "You may convey a work based on the Program in the form of source code.",
      "The work must carry prominent notices stating that you modified it.",
      "You must license the entire work, as a whole, under this License:",
      "This License gives no permission to license the work in any other way.",
  };
  Canvas canvas(1000, 520);
  canvas.fill(0, 0, 1000, 520, 0.0);
  for (int i = 0; i < 32; ++i) {
    canvas.text(4, 6 + 16 * i, "DejaVu Sans Mono 7", lines[i % 4], 0.9);
  }
  const std::string text = read_as_one_window(canvas.image());
  const std::vector<std::string> read = lines_of(text);
  ASSERT_EQ(read.size(), 32u) << text;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(read[i], lines[i % 4]) << i;
}

TEST(RecogniseRegionsTest, LightTextReadAtItsOwnSizeFirstKeepsItsLinesEnds) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // An editor's dark text on a light ground, in lines of 15 and 16 pixels: read at its own size
  // first, the engine drops or misreads a line's first or last glyphs, or doubts a word; those
  // are read again.
  const char* lines[] = {
      "received.  You must make sure that they, too, receive or can get the source code.",
      "we have designed this version of the GPL to prohibit the practice for those products.",
      "for individuals to use, which is precisely where it is most unacceptable.  Therefore,",
      "responsibilities if you distribute copies of the software, or if you modify it:",
      "  0. Definitions.",
  };
  auto words = [](const std::string& line) {
    std::string out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  for (const char* font : {"DejaVu Sans Mono 10", "DejaVu Sans Mono 12"}) {
    Canvas canvas(900, 500);
    canvas.fill(0, 0, 900, 500, 1.0);
    for (int i = 0; i < 25; ++i) canvas.text(4, 4 + 19 * i, font, lines[i % 5], 0.0);
    const RgbaImage image = canvas.image();
    const Bounds all{0, 0, 900, 500};
    const Preparation preparation = prepare_for(recognition_image(image), all, all);
    EXPECT_EQ(preparation.scale, 1u) << font;
    EXPECT_EQ(preparation.second_scale, 2u) << font;
    const std::vector<std::string> read = lines_of(read_as_one_window(image));
    ASSERT_EQ(read.size(), 25u) << font;
    for (int i = 0; i < 25; ++i) EXPECT_EQ(words(read[i]), words(lines[i % 5])) << font << " " << i;
  }
}

// Sets an environment variable (unset: null) for as long as it lives.
class Variable {
 public:
  Variable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Variable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RecogniseRegionsTest, AWindowInTheUsersSecondLanguageIsReadInIt) {
  // A user whose languages are English, then Icelandic, with a window of Icelandic text.
  Variable all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  Variable locale("LANG", "en_GB.UTF-8"), order("LANGUAGE", "en:is");
  if (recognition_languages() != "eng+isl") GTEST_SKIP() << "English and Icelandic not installed";
  const char* lines[] = {
      "Formaður setti fundinn og bauð fundarmenn velkomna.",
      "Samþykkt var að óska eftir tilboðum í viðgerð á þakinu fyrir haustið.",
      "Gjaldkeri lagði fram yfirlit yfir tekjur og útgjöld fyrstu þriggja mánaðanna.",
      "Næsti fundur verður haldinn í Hafnarfirði klukkan hálf fimm síðdegis.",
  };
  Canvas canvas(900, 300);
  canvas.fill(0, 0, 900, 300, 1.0);
  for (int i = 0; i < 4; ++i) canvas.text(10, 40 + 20 * i, "DejaVu Sans Mono 12", lines[i], 0.0);
  const std::string text = read_as_one_window(canvas.image());
  EXPECT_TRUE(holds_all(text, {"Samþykkt", "haustið.", "þriggja", "síðdegis."}));
}

TEST(RecogniseRegionsTest, AWindowsTitleBarIsReadAsItsTitle) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // A light window whose text reads at its own size, under a shaded title bar with an icon and
  // buttons: the bar gives its title, not noise across it.
  Canvas canvas(960, 300);
  canvas.fill(0, 0, 960, 300, 1.0);
  canvas.fill(0, 0, 960, 20, 0.55);
  canvas.fill(4, 3, 14, 14, 0.2);
  for (int x : {910, 926, 942}) canvas.fill(x, 4, 12, 12, 0.8);
  canvas.text(440, 3, "DejaVu Sans Bold 9", "Minutes", 1.0);
  const char* lines[] = {
      "The board met on the fourteenth of March to plan the next year.",
      "It agreed to ask for offers to mend the roof before the autumn.",
      "The treasurer laid out the income and costs of the first quarter.",
  };
  for (int i = 0; i < 3; ++i) canvas.text(4, 24 + 20 * i, "DejaVu Sans Mono 12", lines[i], 0.0);
  const std::vector<std::string> read = lines_of(read_as_one_window(canvas.image()));
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0], "Minutes");
}

TEST(RecogniseRegionsTest, AWebPageOfRunningTextAndATableAreReadWhole) {
  if (!recognition_languages()) GTEST_SKIP() << "no recognition language installed";
  // A browser's page: a few lines of running text and a table, each with much ground about them.
  const char* text[] = {
      "You must make sure that they, too, receive or can get the source code. And you must",
      "show them these terms so they know their rights. Developers that use the licence",
      "protect your rights with two steps: (1) assert copyright on the software, and (2)",
  };
  const char* cells[][4] = {
      {"Wool blanket, grey", "WB-2041", "12", "$89.00"},
      {"Coffee mug 350 ml", "CM-350", "148", "$12.50"},
      {"USB-C cable 2 m", "UC-2000", "76", "$14.20"},
      {"Backpack 25 L", "BP-25", "9", "$129.00"},
  };
  const Bounds all{0, 0, 1100, 700};
  auto read = [&](Canvas& canvas) {
    const RgbaImage image = canvas.image();
    const Preparation preparation = prepare_for(recognition_image(image), all, all);
    EXPECT_EQ(preparation.mode, PageMode::kSparse);
    EXPECT_EQ(preparation.scale, 1u);
    EXPECT_EQ(preparation.second_scale, 2u);
    return lower(read_as_one_window(image));
  };
  Canvas page(1100, 700);
  page.fill(0, 0, 1100, 700, 1.0);
  for (int i = 0; i < 3; ++i) page.text(24, 120 + 22 * i, "DejaVu Sans 10", text[i], 0.1);
  const std::string paragraphs = read(page);
  EXPECT_TRUE(holds_all(paragraphs, {"rights.", "(1) assert", "source code."}));
  Canvas table(1100, 700);
  table.fill(0, 0, 1100, 700, 1.0);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      table.text(24 + 160 * column + (column > 0 ? 60 : 0), 120 + 24 * row, "DejaVu Sans 12",
                 cells[row][column], 0.1);
    }
  }
  const std::string rows = read(table);
  for (const auto& row : cells) {
    for (const char* cell : row) {
      EXPECT_NE(rows.find(lower(cell)), std::string::npos) << cell << " in " << rows;
    }
  }
}

TEST(RecogniseRegionsTest, ScaledLightTextHasItsLongLevelStrokesThickened) {
  // A dark ground with two light strokes a row high: an underscore of 12 pixels, a dot of 2.
  GreyImage image{40, 9, std::vector<uint8_t>(40 * 9, 10)};
  for (uint32_t x = 2; x < 14; ++x) image.pixels[4 * 40 + x] = 240;
  for (uint32_t x = 30; x < 32; ++x) image.pixels[4 * 40 + x] = 240;
  const Bounds all{0, 0, 40, 9};
  auto dark_rows = [](const GreyImage& out, uint32_t x) {
    int rows = 0;
    for (uint32_t y = 0; y < out.height; ++y) rows += out.pixels[size_t(y) * out.width + x] < 128;
    return rows;
  };
  const GreyImage scaled = prepared_image(image, all, Preparation{true, 2, PageMode::kColumn});
  const GreyImage plain = prepared_image(image, all, Preparation{true, 1, PageMode::kColumn});
  EXPECT_EQ(dark_rows(scaled, 16), dark_rows(scaled, 61) + 2);  // the underscore, two rows more
  EXPECT_EQ(dark_rows(plain, 8), 1);                            // unscaled: left as it is
}

TEST(RecogniseRegionsTest, PreparationFollowsThePixels) {
  GreyImage image{400, 300, std::vector<uint8_t>(400 * 300, 20)};
  const Bounds display{0, 0, 400, 300};
  EXPECT_TRUE(prepare_for(image, display, display).invert);  // a dark ground
  std::fill(image.pixels.begin(), image.pixels.end(), 235);
  Preparation light = prepare_for(image, display, display);
  EXPECT_FALSE(light.invert);
  EXPECT_EQ(light.scale, 1u);  // nothing that looks like text
  // Lines of strokes 6 rows high: small text, scaled up; on a small part of the display, sparse.
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      if (y % 12 < 6 && x % 4 == 0) image.pixels[y * 400 + x] = 0;
    }
  }
  Preparation small = prepare_for(image, Bounds{0, 0, 100, 60}, display);
  EXPECT_EQ(small.scale, 3u);
  EXPECT_EQ(small.mode, PageMode::kSparse);
  EXPECT_FALSE(small.by_line);
  // The same text filling a display too large to be scaled three times is read line by line.
  GreyImage wide{1280, 800, std::vector<uint8_t>(1280 * 800, 235)};
  for (uint32_t y = 0; y < 800; ++y) {
    for (uint32_t x = 0; x < 1280; ++x) {
      if (y % 12 < 6 && x % 4 == 0) wide.pixels[y * 1280 + x] = 0;
    }
  }
  const Bounds large{0, 0, 1280, 800};
  Preparation dense = prepare_for(wide, large, large);
  EXPECT_EQ(dense.scale, 2u);
  EXPECT_TRUE(dense.by_line);
  EXPECT_DOUBLE_EQ(dense.line_rows, 3.0);  // at most three times
  EXPECT_LT(dense.line_columns, dense.line_rows);
  GreyImage prepared = prepared_image(image, Bounds{0, 0, 100, 60}, Preparation{true, 2});
  EXPECT_EQ(prepared.width, 200u);
  EXPECT_EQ(prepared.height, 120u);
  EXPECT_EQ(prepared.pixels[199], 255 - 235);  // inverted ground

  // A framed window: its borders cross every row, yet the lines of text (14 rows) are what
  // decide the scale: dark on light, read at its own size first, then more closely.
  std::fill(image.pixels.begin(), image.pixels.end(), 235);
  for (uint32_t y = 0; y < 300; ++y) {
    image.pixels[y * 400 + 2] = image.pixels[y * 400 + 396] = 0;
    for (uint32_t x = 10; x < 390; ++x) {
      if (y % 24 < 14 && x % 4 == 0) image.pixels[y * 400 + x] = 0;
    }
  }
  Preparation framed = prepare_for(image, display, display);
  EXPECT_EQ(framed.scale, 1u);
  EXPECT_EQ(framed.second_scale, 2u);
  EXPECT_EQ(framed.mode, PageMode::kColumn);
  // Light on dark, it is read at twice its size at once, line by line, as much across as down.
  for (uint8_t& pixel : image.pixels) pixel = uint8_t(255 - pixel);
  Preparation dark = prepare_for(image, display, display);
  EXPECT_EQ(dark.scale, 2u);
  EXPECT_EQ(dark.second_scale, 0u);
  EXPECT_TRUE(dark.by_line);
  EXPECT_DOUBLE_EQ(dark.line_rows, 2.0);
  EXPECT_DOUBLE_EQ(dark.line_columns, dark.line_rows);
  // In lines of 12 rows, dark on light, it is read line by line, squeezed across.
  std::fill(image.pixels.begin(), image.pixels.end(), 235);
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 10; x < 390; ++x) {
      if (y % 24 < 12 && x % 4 == 0) image.pixels[y * 400 + x] = 0;
    }
  }
  Preparation lines = prepare_for(image, display, display);
  EXPECT_TRUE(lines.by_line);
  EXPECT_DOUBLE_EQ(lines.line_rows, 2.0);
  EXPECT_GT(lines.line_columns, dense.line_columns / dense.line_rows * lines.line_rows);
  EXPECT_LT(lines.line_columns, lines.line_rows);
  for (uint8_t& pixel : image.pixels) pixel = uint8_t(255 - pixel);
  Preparation light_lines = prepare_for(image, display, display);
  EXPECT_TRUE(light_lines.by_line);
  EXPECT_GT(light_lines.line_rows, 2.0);
  EXPECT_DOUBLE_EQ(light_lines.line_columns, light_lines.line_rows);
}

TEST(RecogniseRegionsTest, ADisplayOfSmallTextIsScaledUpTo1280By800) {
  // Lines of light text 14 rows high fill the display: a display of 1280 × 800 is read at twice
  // its size, larger ones at their own, however small the text.
  struct Case {
    uint32_t w, h, scale;
  };
  for (const Case& c : {Case{1280, 800, 2}, Case{1366, 768, 1}, Case{1920, 1080, 1}}) {
    GreyImage image{c.w, c.h, std::vector<uint8_t>(size_t(c.w) * c.h, 20)};
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        if (y % 24 < 14 && x % 4 == 0) image.pixels[size_t(y) * c.w + x] = 230;
      }
    }
    const Bounds display{0, 0, c.w, c.h};
    EXPECT_EQ(prepare_for(image, display, display).scale, c.scale) << c.w << " × " << c.h;
  }
}

TEST(RecogniseRegionsTest, NothingToReadIsNoText) {
  EXPECT_EQ(recognise_regions(RgbaImage{}, {ScreenRegion{{Bounds{0, 0, 10, 10}}}}), "");
  RgbaImage blank{64, 64, std::vector<uint8_t>(64 * 64 * 4, 255)};
  EXPECT_EQ(recognise_regions(blank, {}), "");
  EXPECT_EQ(recognise_regions(blank, {ScreenRegion{{Bounds{0, 0, 64, 64}}}}), "");
}

}  // namespace
}  // namespace tolvy::recognition
