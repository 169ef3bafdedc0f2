// What the boxes of a line's characters tell of their heights, apart from the engine: a low letter
// that is a tall sign, an f that is an r.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvy::recognition {

// A character as the engine read it, and its box in pixels of the engine's image.
struct Glyph {
  std::string text;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Whether `text` is one of the characters.
bool one_of(std::string_view characters, const std::string& text);

// The x-height of a line: the middle of its low letters' tops and of their bottoms, and how far
// beyond them a glyph's box reaches before it is taller than a low letter. None where the line has
// fewer than three low letters, or finer ones (at least 12 pixels high: in smaller ones a glyph's
// box often takes a pixel or two of its neighbours', as far as a tall sign would reach beyond a
// letter, the `o` of `Support` or the `a` of `software,` read at a web page's own size).
struct XHeight {
  int top = 0;
  int bottom = 0;
  int reach = 0;
};
std::optional<XHeight> x_height(const std::vector<Glyph>& glyphs);

// The characters read as low letters whose boxes reach above the line's x-height and below its
// baseline: such a glyph is no low letter.
std::vector<size_t> doubtful_glyphs(const std::vector<Glyph>& glyphs,
                                    const std::optional<XHeight>& x);

// The middle of the tops of the line's tall letters (capitals, digits, b d h k l), where at least
// three rise clearly above its x-height: then the boxes tell a glyph's height. None where they do
// not (a word read alone without tall letters, or one whose glyphs' boxes span the whole line).
std::optional<int> tall_top(const std::vector<Glyph>& glyphs, const std::optional<XHeight>& x);

// The word's text with each f whose box rises nearer the line's low letters than its tall ones
// read as an r: the two differ by the f's stem above the x-height, and the network reads a
// monospace r after a dash (its serif and arm) as an f (`-fw-r--r--`). The word's columns are
// [left, right) of the engine's image; it is kept as it was where its characters are not the
// line's glyphs within its columns, one for one.
std::string with_low_fs_as_rs(const std::string& text, const std::vector<Glyph>& glyphs,
                              const std::optional<XHeight>& x, const std::optional<int>& tall,
                              int left, int right);

}  // namespace tolvy::recognition
