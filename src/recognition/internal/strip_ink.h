// What a strip's pixels show, for cutting it into jobs and for doubting its reading: the columns
// that hold its ink, its character cell where its font is monospace, its underscores, and the
// spans of the words read in it. In: a part and one of its strips (and the lines read there).
// Out: measures in columns of the part's rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "recognition/internal/parts.h"
#include "recognition/ocr.h"

namespace tolvy::recognition {

// Which columns of the part's rectangle hold ink of a strip (frames and borders do not count),
// and whether only in its lowest quarter: the rows of an underscore (and, on a line without
// descenders, of a full stop or the foot of an l).
enum Ink : uint8_t { kNoInk = 0, kInk = 1, kHighInk = 2 };

// A strip's ink columns, worked out the first time they are looked at.
const std::vector<uint8_t>& strip_ink(PartReading& part, size_t strip);

// The columns [first, end) from a strip's first column with ink to its last; empty without ink.
std::pair<size_t, size_t> inked_span(const std::vector<uint8_t>& ink);

// Whether a third or more of the part's strips hold cells apart (a table's rows, not running text).
bool mostly_cells(PartReading& part);

// The width of a character cell where the strip is in a monospace font: how far its ink
// repeats itself along the row (the lag at which the columns' ink correlates best with itself),
// between a third and the whole of the strip's height. 0 where it hardly repeats.
double cell_width(const PartReading& part, size_t strip);

// The strip's underscores: runs of low ink (nothing above it in those columns) at least two fifths
// of the strip's height long, and in a monospace font most of a cell. A full stop and the feet of
// an i or l are shorter. In a monospace font, underscores side by side make one run as long as
// their cells together.
struct Underscores {
  uint32_t first = 0;  // column of the part's rectangle
  uint32_t width = 0;
  uint32_t count = 1;
};
std::vector<Underscores> underscore_runs(const PartReading& part, size_t strip,
                                         const std::vector<uint8_t>& ink, double cell);

// The underscores the runs hold together.
uint32_t underscore_strokes(const std::vector<Underscores>& runs);

// The underscores the lines were read with.
uint32_t underscores(const std::vector<RecognisedLine>& lines);

// How many of the spaces between words of the lines are narrower than a cell: in a monospace font
// a space is a whole cell without ink, so such a gap is none. Words' columns are in pixels of the
// image read, `scale` of them to a column of the part's.
uint32_t narrow_spaces(const std::vector<RecognisedLine>& lines, double cell, double scale);

// A word's columns of the part, and whether ink beside it that no word covers was given to it.
struct WordSpan {
  size_t first = 0;
  size_t end = 0;
  bool widened = false;
  bool overhang = false;  // its glyphs' ink runs on past its box: some of them were left out
};

// Each word of the strip's lines, its columns (`scale` pixels of the image read to one of the
// part's) widened to the ink of its glyphs at either end. Ink no word covers, within a line's
// height of one (a glyph the engine left out: a line's final full stop, a word's first letters),
// is given to the nearest. A word whose ink runs on past its box by more than a quarter of the
// line's height (and no further than its own width: not into a bar or a rule) lost glyphs the
// engine left out (`(1) assert` read as `(1)` and `sert`).
std::vector<std::vector<WordSpan>> word_spans(const std::vector<RecognisedLine>& lines,
                                              const std::vector<uint8_t>& ink, double scale,
                                              uint32_t height);

// Whether columns [first, end) of a strip in a monospace font hold a whole cell without ink: a
// space, where they were read as one word.
bool holds_a_space(const std::vector<uint8_t>& ink, size_t first, size_t end, double cell);

}  // namespace tolvy::recognition
