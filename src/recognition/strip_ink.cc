// A strip's ink, character cell, underscores and word spans (internal/strip_ink.h).
#include "recognition/internal/strip_ink.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tolvy::recognition {

using capture::commonest_shade;

namespace {

std::vector<uint8_t> ink_columns(const PartReading& part, size_t strip) {
  const Bounds& rect = part.rect;
  const Strip& rows = part.strips[strip];
  const uint32_t low = rows.bottom - (rows.bottom - rows.top) / 4;
  std::vector<uint8_t> ink(rect.w, kNoInk);
  for (uint32_t y = rows.top; y < rows.bottom; ++y) {
    const uint8_t mark = y < low ? kInk | kHighInk : kInk;
    const uint8_t* row = part.source->pixels.data() + size_t(y) * part.source->width;
    const uint8_t* above = y > 0 ? row - part.source->width : row;
    // A rule or the edge of a frame runs across most of the row: no text.
    uint32_t level = 0;
    for (uint32_t x = rect.x; x < rect.x + rect.w; ++x)
      level += std::abs(int(row[x]) - int(above[x])) > kEdge;
    if (uint64_t(level) * 10 > uint64_t(rect.w) * 9) above = row;
    for (uint32_t x = rect.x + 1; x < rect.x + rect.w; ++x) {
      if (part.structural[x - rect.x]) continue;
      // An edge across the row (the sides of a glyph) or down it (a level stroke's top).
      if (edge_at(*part.source, x, y)) ink[x - 1 - rect.x] |= mark;
      if (edge_at(*part.source, x, y) || std::abs(int(row[x]) - int(above[x])) > kEdge) {
        ink[x - rect.x] |= mark;
      }
    }
  }
  return ink;
}

// A table's rows hold their cells apart, by gaps without ink of this many lines' heights; the
// words of running text, and a menu's items, lie nearer.
constexpr size_t kCellGap = 3;

constexpr double kNarrowSpace = 0.8;     // of a cell: narrower, no space of a monospace font
constexpr double kUnderscoreCell = 0.6;  // of a cell: an underscore spans one, a full stop a third
constexpr double kRepeats = 0.15;        // a likeness this high: the ink repeats at that lag

}  // namespace

const std::vector<uint8_t>& strip_ink(PartReading& part, size_t strip) {
  part.ink.resize(part.strips.size());
  if (part.ink[strip].empty()) part.ink[strip] = ink_columns(part, strip);
  return part.ink[strip];
}

std::pair<size_t, size_t> inked_span(const std::vector<uint8_t>& ink) {
  size_t first = 0, end = ink.size();
  while (first < end && ink[first] == kNoInk) ++first;
  while (end > first && ink[end - 1] == kNoInk) --end;
  return {first, end};
}

bool mostly_cells(PartReading& part) {
  size_t cells = 0;
  for (size_t i = 0; i < part.strips.size(); ++i) {
    const size_t height = part.strips[i].bottom - part.strips[i].top;
    size_t gap = 0;
    bool inked = false, apart = false;
    for (uint8_t column : strip_ink(part, i)) {
      if (column == kNoInk) {
        ++gap;
        continue;
      }
      apart = apart || (inked && gap >= kCellGap * height);
      inked = true;
      gap = 0;
    }
    cells += apart;
  }
  return cells * 3 >= part.strips.size();
}

double cell_width(const PartReading& part, size_t strip) {
  const Bounds& rect = part.rect;
  const Strip& rows = part.strips[strip];
  const uint32_t height = rows.bottom - rows.top;
  const int ground =
      commonest_shade(*part.source, Bounds{rect.x, int32_t(rows.top), rect.w, height});
  std::vector<double> ink(rect.w, 0);
  for (uint32_t y = rows.top; y < rows.bottom; ++y) {
    const uint8_t* row = part.source->pixels.data() + size_t(y) * part.source->width + rect.x;
    for (uint32_t x = 0; x < rect.w; ++x) {
      if (!part.structural[x]) ink[x] += std::abs(int(row[x]) - ground);
    }
  }
  // Less the ink's mean over a strip's height around each column: what is left is the ink's rise
  // and fall from glyph to glyph, not from word to space.
  std::vector<double> sums(ink.size() + 1, 0);
  for (size_t x = 0; x < ink.size(); ++x) sums[x + 1] = sums[x] + ink[x];
  std::vector<double> local(ink.size());
  for (size_t x = 0; x < ink.size(); ++x) {
    const size_t from = x >= height / 2 ? x - height / 2 : 0;
    const size_t to = std::min(ink.size(), x + height / 2 + 1);
    local[x] = ink[x] - (sums[to] - sums[from]) / double(to - from);
  }
  ink = std::move(local);
  double energy = 0;
  for (double v : ink) energy += v * v;
  if (energy <= 0) return 0;
  const uint32_t shortest = std::max<uint32_t>(3, height / 3);
  std::vector<double> likeness(height + 2, 0);
  for (uint32_t lag = shortest - 1; lag <= height + 1 && lag < rect.w; ++lag) {
    double sum = 0;
    for (size_t x = 0; x + lag < ink.size(); ++x) sum += ink[x] * ink[x + lag];
    likeness[lag] = sum / energy;
  }
  // Ink that repeats every cell repeats every two cells as well: the cell is the shortest lag at
  // which the likeness peaks nearly as high as anywhere.
  double highest = 0;
  for (uint32_t lag = shortest; lag <= height; ++lag) highest = std::max(highest, likeness[lag]);
  uint32_t best = 0;
  for (uint32_t lag = shortest; lag <= height && best == 0; ++lag) {
    const bool peak = likeness[lag] >= likeness[lag - 1] && likeness[lag] >= likeness[lag + 1];
    if (peak && likeness[lag] >= kRepeats && likeness[lag] * 2 >= highest) best = lag;
  }
  if (best == 0) return 0;
  // Taking the ink's mean over a strip's height away lowers its likeness at one cell where two
  // cells are about a strip's height (a terminal's small type): a peak above nothing at half the
  // lag found is the cell. A twice too wide cell made every space of a long listing narrow, and
  // its single underscores too short to be seen.
  for (uint32_t lag = std::max(shortest, best / 2 - std::min(best / 2, 1u));
       lag <= best / 2 + 1 && lag < best; ++lag) {
    const bool peak = likeness[lag] >= likeness[lag - 1] && likeness[lag] >= likeness[lag + 1];
    if (peak && likeness[lag] > 0) {
      best = lag;
      break;
    }
  }
  // Between whole pixels: the peak of the parabola through the best lag and its neighbours.
  const double before = likeness[best - 1], at = likeness[best], after = likeness[best + 1];
  const double bend = before - 2 * at + after;
  return bend < 0 ? best + (before - after) / (2 * bend) : best;
}

std::vector<Underscores> underscore_runs(const PartReading& part, size_t strip,
                                         const std::vector<uint8_t>& ink, double cell) {
  const uint32_t height = part.strips[strip].bottom - part.strips[strip].top;
  const uint32_t shortest =
      std::max<uint32_t>({4, height * 2 / 5, uint32_t(std::ceil(cell * kUnderscoreCell))});
  std::vector<Underscores> runs;
  uint32_t run = 0;
  for (size_t x = 0; x <= ink.size(); ++x) {
    if (x < ink.size() && ink[x] == kInk) {
      ++run;
      continue;
    }
    if (run >= shortest) runs.push_back(Underscores{uint32_t(x - run), run});
    run = 0;
  }
  for (Underscores& found : runs) {
    const double cells = cell > 0 ? double(found.width) / cell : 1;
    if (std::abs(cells - std::round(cells)) <= 0.25) {
      found.count = std::max<uint32_t>(1, uint32_t(std::lround(cells)));
    }
  }
  return runs;
}

uint32_t underscore_strokes(const std::vector<Underscores>& runs) {
  uint32_t strokes = 0;
  for (const Underscores& run : runs) strokes += run.count;
  return strokes;
}

uint32_t underscores(const std::vector<RecognisedLine>& lines) {
  uint32_t count = 0;
  for (const RecognisedLine& line : lines) {
    count += uint32_t(std::count(line.text.begin(), line.text.end(), '_'));
  }
  return count;
}

uint32_t narrow_spaces(const std::vector<RecognisedLine>& lines, double cell, double scale) {
  if (cell <= 0) return 0;
  uint32_t narrow = 0;
  for (const RecognisedLine& line : lines) {
    for (size_t j = 1; j < line.words.size(); ++j) {
      const RecognisedWord& before = line.words[j - 1];
      const double gap = (line.words[j].x - (before.x + before.w)) / scale;
      narrow += gap >= 0 && gap < cell * kNarrowSpace;
    }
  }
  return narrow;
}

std::vector<std::vector<WordSpan>> word_spans(const std::vector<RecognisedLine>& lines,
                                              const std::vector<uint8_t>& ink, double scale,
                                              uint32_t height) {
  std::vector<std::vector<WordSpan>> spans(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) {
    for (const RecognisedWord& word : lines[l].words) {
      size_t first = std::min(ink.size(), size_t(std::max(0.0, word.x / scale)));
      size_t end = std::min(ink.size(), size_t(std::ceil((word.x + word.w) / scale)));
      const size_t box_first = first, box_end = std::max(first, end);
      while (first > 0 && ink[first - 1] != kNoInk) --first;
      while (end < ink.size() && ink[end] != kNoInk) ++end;
      const size_t past = std::max(box_first - first, end - box_end);
      const bool overhang = past * 4 > height && past <= box_end - box_first;
      spans[l].push_back(WordSpan{first, std::max(first, end), false, overhang});
    }
  }
  for (size_t x = 0; x < ink.size();) {
    if (ink[x] == kNoInk) {
      ++x;
      continue;
    }
    size_t end = x;
    while (end < ink.size() && ink[end] != kNoInk) ++end;
    WordSpan* nearest = nullptr;
    size_t distance = size_t(height) + 1;
    for (std::vector<WordSpan>& line : spans) {
      for (WordSpan& span : line) {
        const size_t d = span.end <= x ? x - span.end : span.first >= end ? span.first - end : 0;
        if (d < distance) {
          distance = d;
          nearest = &span;
        }
      }
    }
    if (nearest != nullptr && distance > 0) {
      nearest->first = std::min(nearest->first, x);
      nearest->end = std::max(nearest->end, end);
      nearest->widened = true;
    }
    x = end;
  }
  return spans;
}

bool holds_a_space(const std::vector<uint8_t>& ink, size_t first, size_t end, double cell) {
  if (cell <= 0) return false;
  size_t run = 0;
  for (size_t x = first; x < end; ++x) {
    run = ink[x] == kNoInk ? run + 1 : 0;
    if (double(run) >= cell * kNarrowSpace) return true;
  }
  return false;
}

}  // namespace tolvy::recognition
