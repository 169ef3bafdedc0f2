// The heights of a line's characters told by their boxes (internal/glyphs.h).
#include "recognition/internal/glyphs.h"

#include <algorithm>

#include "capture/image.h"

namespace tolvy::recognition {

using capture::middle_of;

namespace {

// Letters that stand between the baseline and the x-height, nothing above or below.
constexpr std::string_view kLowLetters = "acemnorsuvwxz";
// Letters and digits that rise above the x-height to the height of capitals or more.
constexpr std::string_view kTallLetters = "bdhklABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Low letters at least this many pixels high tell a tall sign by their boxes.
constexpr int kFineLetters = 12;

}  // namespace

bool one_of(std::string_view characters, const std::string& text) {
  return text.size() == 1 && characters.find(text[0]) != std::string_view::npos;
}

std::optional<XHeight> x_height(const std::vector<Glyph>& glyphs) {
  std::vector<int> tops, bottoms;
  for (const Glyph& glyph : glyphs) {
    if (!one_of(kLowLetters, glyph.text)) continue;
    tops.push_back(glyph.top);
    bottoms.push_back(glyph.bottom);
  }
  if (tops.size() < 3) return std::nullopt;
  const int top = middle_of(std::move(tops)), bottom = middle_of(std::move(bottoms));
  if (bottom - top < kFineLetters) return std::nullopt;
  return XHeight{top, bottom, std::max(2, (bottom - top) / 8)};
}

std::vector<size_t> doubtful_glyphs(const std::vector<Glyph>& glyphs,
                                    const std::optional<XHeight>& x) {
  if (!x) return {};
  std::vector<size_t> out;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (one_of(kLowLetters, glyphs[i].text) && glyphs[i].top <= x->top - x->reach &&
        glyphs[i].bottom >= x->bottom + x->reach) {
      out.push_back(i);
    }
  }
  return out;
}

std::optional<int> tall_top(const std::vector<Glyph>& glyphs, const std::optional<XHeight>& x) {
  if (!x) return std::nullopt;
  std::vector<int> tops;
  for (const Glyph& glyph : glyphs) {
    if (one_of(kTallLetters, glyph.text)) tops.push_back(glyph.top);
  }
  if (tops.size() < 3) return std::nullopt;
  const int top = middle_of(std::move(tops));
  if (top > x->top - x->reach) return std::nullopt;
  return top;
}

std::string with_low_fs_as_rs(const std::string& text, const std::vector<Glyph>& glyphs,
                              const std::optional<XHeight>& x, const std::optional<int>& tall,
                              int left, int right) {
  if (!tall || text.find('f') == std::string::npos) return text;
  std::string out;
  bool changed = false;
  for (const Glyph& glyph : glyphs) {
    const int middle = (glyph.left + glyph.right) / 2;
    if (middle < left || middle >= right) continue;
    const bool low_f = glyph.text == "f" && 2 * glyph.top > x->top + *tall;
    out += low_f ? "r" : glyph.text;
    changed = changed || low_f;
  }
  // One for one: the same characters but for the f's made r's.
  if (!changed || out.size() != text.size()) return text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != out[i] && !(text[i] == 'f' && out[i] == 'r')) return text;
  }
  return out;
}

}  // namespace tolvy::recognition
