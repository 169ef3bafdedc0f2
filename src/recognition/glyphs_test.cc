#include "recognition/internal/glyphs.h"

#include <gtest/gtest.h>

namespace tolvy::recognition {
namespace {

// A word of glyphs side by side, each 12 pixels wide: low letters from row 30, tall ones (and a
// real f) from row 26, to the baseline at row 46; a dash at mid height.
std::vector<Glyph> glyphs_of(const std::string& text, const std::string& fs_from = "") {
  std::vector<Glyph> out;
  int left = 0;
  size_t f = 0;
  for (char c : text) {
    Glyph glyph{std::string(1, c), left, 30, left + 12, 46};
    if (std::string("0123456789bdhklt").find(c) != std::string::npos) glyph.top = 26;
    if (c == '-') glyph.top = 36, glyph.bottom = 39;
    if (c == 'f') glyph.top = f < fs_from.size() && fs_from[f++] == 'r' ? 30 : 26;
    out.push_back(glyph);
    left += 14;
  }
  return out;
}

TEST(GlyphHeightsTest, AnFAsLowAsTheLowLettersIsAnR) {
  struct Case {
    const char* what;
    std::string line;     // the line read, one glyph a character
    std::string heights;  // of each f in turn: 'r' where its box is as low as the low letters
    std::string want;
  } cases[] = {
      {"a long listing's mode after a dash", "-fw-r--r-- 1 root 52542", "r",
       "-rw-r--r-- 1 root 52542"},
      {"a real f rises with the tall letters", "offset 1024 bytes", "ff", "offset 1024 bytes"},
      {"of two, only the low one", "fof 1024 words", "rf", "rof 1024 words"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    std::erase(line, ' ');
    const std::vector<Glyph> glyphs = glyphs_of(line, c.heights);
    const std::optional<XHeight> x = x_height(glyphs);
    ASSERT_TRUE(x) << c.what;
    std::string out;
    // Each word of the line in its own columns, as the engine gives them.
    int left = 0;
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      const int right = left + int(word.size()) * 14;
      out += (out.empty() ? "" : " ") +
             with_low_fs_as_rs(word, glyphs, x, tall_top(glyphs, x), left, right);
      left = right;
      word.clear();
    };
    for (char ch : std::string(c.line) + " ") {
      if (ch == ' ') {
        flush();
      } else {
        word += ch;
      }
    }
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST(GlyphHeightsTest, BoxesThatDoNotTellHeightsChangeNothing) {
  // A word read alone without tall letters: its f's box cannot be told from an r's.
  std::vector<Glyph> alone = glyphs_of("fare", "r");
  EXPECT_FALSE(tall_top(alone, x_height(alone)));
  EXPECT_EQ(
      with_low_fs_as_rs("fare", alone, x_height(alone), tall_top(alone, x_height(alone)), 0, 1000),
      "fare");
  // Boxes spanning the whole line: the tall letters do not rise above the low ones.
  std::vector<Glyph> spread = glyphs_of("fyrra 1024", "r");
  for (Glyph& glyph : spread) glyph.top = 18;
  EXPECT_FALSE(tall_top(spread, x_height(spread)));
  // Glyphs that are not the word's characters one for one leave it as read.
  std::vector<Glyph> line = glyphs_of("-fw-r--r--1root52542", "r");
  const std::optional<XHeight> x = x_height(line);
  EXPECT_EQ(with_low_fs_as_rs("-fvv-r--r--", line, x, tall_top(line, x), 0, 14 * 10),
            "-fvv-r--r--");
}

}  // namespace
}  // namespace tolvy::recognition
