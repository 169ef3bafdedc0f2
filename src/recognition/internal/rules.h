// The rules that decide how a display's text is read, apart from the engine: how each strip of a
// part is read, which readings are in doubt, which of two readings is kept, and the language a
// piece is read in first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recognition/ocr.h"

namespace tolvy::recognition {

// How one strip (a line of text) of a part is read.
enum class StripWay {
  kRemembered,   // taken from the memory of lines
  kWithPage,     // in a piece of the part with the strips around it
  kAlone,        // as one line by itself
  kSecondScale,  // at the part's second scale at once, in a piece of its own
};

struct StripFacts {
  bool known = false;         // the memory holds its pixels
  bool by_line = false;       // its part is read line by line
  bool light_ground = false;  // its part's ground is light
  bool first_glance = false;  // its part is read at its own size first (a second scale)
  uint32_t height = 0;
  uint32_t typical = 0;     // the middle height of the part's strips
  bool own_ground = false;  // its commonest shade is far from its part's (a title bar)
};

// Small text is read line by line, each line alone. A strip far from a line's height (lines that
// touch, a frame's edge) is read as a page, whose analysis tells text from noise; so is a strip of
// a light part on a ground of its own (a window's title bar: read alone, across the whole bar, its
// icons and buttons came out as noise, `1 rp ee`, for `Small`). A dark part's strips are read alone
// whatever their ground: a terminal's read worse as a page.
//
// In a light part read at its own size first, a strip on a ground of its own is read at the
// second scale at once: at its own size a title bar's light title on its shaded ground came out
// as noise across the bar (`PR gsr EE`), each word of it read again.
StripWay strip_way(const StripFacts& strip);

// Why a strip's first reading is read again, as one line: a strip of a window's text that shows
// more underscores than its reading holds (read as a page, the engine sometimes cuts a terminal's
// underscore, low in its cell, off its line and reads a space), or a strip of a monospace font
// read with spaces where the image shows no empty cell (`json.load(f)` came out as
// `json. load(T)`).
//
// Spaces are not doubted in a part read at its own size first (`first_glance`): there a
// proportional font's digits, of one width, repeat like a monospace font's cells (a table's rows),
// and its spaces are narrower than such a cell. Each row of a browser's table of 30 was read again
// at twice its size, more than the rest of the page cost, and no second reading was kept.
struct LineDoubt {
  uint32_t strokes = 0;  // underscores seen, more than read; 0 when no more were seen
  uint32_t narrow = 0;   // spaces read where a monospace font shows none
  bool doubted() const { return strokes > 0 || narrow > 0; }
};
LineDoubt line_doubt(uint32_t underscores_read, uint32_t underscores_seen, uint32_t narrow,
                     bool first_glance);

// A strip in doubt is read again only where its second image differs from its first: read at
// another scale, or with its underscores drawn anew (a terminal's faint ones at the strongest
// ink's shade, or several parted). The same pixels at the same scale read as before: a listing's
// bold names, whose underscores are drawn at that shade already, were each read twice for nothing.
bool line_read_again(const LineDoubt& doubt, bool same_scale, bool redrawn);

// Words read again together, where an underscore seen between them was read as a space (a
// listing's `IMG_202404 12.jpg`), are replaced by the second reading when it holds more
// underscores and no more words.
bool joined_reading_wins(uint32_t first_underscores, uint32_t again_underscores, size_t first_words,
                         size_t again_words);

// Read at its own size, the engine misreads some words it is less sure of (a curly quote for a
// straight one, a sign for a digit): a word it is less sure of than this (of 100) is read again
// more closely.
inline constexpr double kDoubtedWord = 90;

// Whether a word of a part read at its own size first is read again alone at the second scale:
// the engine doubts it, it spans an empty cell of a monospace font, ink beside it that no word
// covers was given to it (`widened`), or its glyphs' ink runs on past its box (`overhang`).
bool word_doubted(double confidence, bool widened, bool overhang, bool spans_a_space);

// A word read again alone is kept when the engine is surer of it (`sure`: the least sure of its
// words), or when it was read with the ink the first reading left out; never when empty.
bool word_reading_wins(const std::string& again, double sure, double first_sure, bool widened);

// A strip read again for its doubt is kept: for underscores, when it holds more than the first
// reading, unless it overshoots what was seen by as many as the first fell short; for spaces, when
// it has fewer narrow ones.
bool line_reading_wins(const LineDoubt& doubt, uint32_t first_underscores,
                       uint32_t again_underscores, uint32_t again_narrow);

// Words read so far in each recognition language, in the order the languages were first seen.
using WordsRead = std::vector<std::pair<std::string, size_t>>;

// The language a piece is read in first: the one most words have been read in so far (the first
// seen of equals); empty (the user's first) before any. The engine reads each image first in the
// user's first language, and a band of Icelandic read first in English reads its first line twice.
std::string first_language(const WordsRead& words_read);

// The lines' words counted to the languages they were read in.
void count_words(const std::vector<RecognisedLine>& lines, WordsRead& words_read);

}  // namespace tolvy::recognition
