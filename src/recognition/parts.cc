// Step 1: a part's preparation, its strips and their hashes, judged from the pixels alone
// (internal/parts.h).
#include "recognition/internal/parts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "recognition/internal/strip_ink.h"

namespace tolvy::recognition {

using capture::middle_of;
using capture::resize_grey;

namespace {

// A part scaled up stays within this many pixels. A display of 1280 × 800 full of small text is
// read at twice its size (or more closely where it needs to be, below): at its own size the
// engine drops or misreads the punctuation that ends some lines. A larger display-sized part is
// scaled less, so that a screen full of text is read in about the same time.
constexpr uint64_t kMaxScaledPixels = 1280 * 800 * 2 * 2;
// Lines of text (ascender to descender) shorter than this are scaled three times to be read as a
// page. A window full of them cannot be, within the bound above; read at twice its size, as a
// page, the engine drops some lines' final full stops and colons. Its text is read line by line
// instead (a window's text, not a dialog's scattered words): a line alone is scaled for its
// glyphs, and keeps its punctuation.
constexpr uint32_t kSmallLine = 12;
// Lines this tall or taller read well at their own size.
constexpr uint32_t kLargeLine = 20;
// A window's dark text on a light ground, in lines this tall or taller that twice their size
// would read best, is read at its own size first: the few lines the engine misreads there are
// told by its doubt or by ink it left out, and their words read again at twice the size. So is a
// web page's (a large part with little text, read as a sparse page), unless it is a table. Light
// text on a dark ground reads worse at its own size (its thin strokes fade). Smaller dark text
// on light would lose many lines' last glyphs: it is read line by line instead.
constexpr uint32_t kFirstGlanceLine = 14;
// A line read alone is scaled to about this many rows from its ascenders to its descenders, at
// most three times, and to this share of that scale across: the punctuation needs the height, and
// the engine's time follows the width (it brings every line to one height).
constexpr double kLineHeight = 24;
constexpr double kMaxLineScale = 3;
constexpr double kLineAspect = 0.64;
// Dark text on a light ground in lines a little taller (from 12 pixels to the height read at its
// own size first, above) is read line by line too, a little wider: squeezed as much, its
// apostrophes come out as curly quotes.
constexpr double kLightLineAspect = 0.75;
// A window's light text on a dark ground (a terminal's) in lines from 12 pixels that would be read
// at twice their size is read line by line too, each line scaled to this many rows and as much
// across. Read as a page at twice its size, the engine brings each line to its network's height
// from a box only a little taller than the glyphs, which takes more time along the line, and it
// read code worse there (`json. load(T)`, `"_ main_"`).
constexpr double kDarkLineHeight = 28;

// The runs of rows that cross glyphs (rows of the image), and how many rows do.
struct InkRun {
  uint32_t top = 0;
  uint32_t height = 0;
};
struct InkRows {
  std::vector<InkRun> runs;
  uint32_t rows = 0;
  std::vector<bool> structural;  // per column of the rectangle: a frame's edge, not text
};

InkRows ink_rows(const GreyImage& image, const Bounds& rect) {
  // Window frames, borders and scroll bars are edges down most rows: those columns say nothing of
  // where text lies (counted, every row of a framed window would look like one line of text).
  std::vector<uint32_t> column_edges(rect.w, 0);
  for (uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
    for (uint32_t x = rect.x + 1; x < rect.x + rect.w; ++x) {
      column_edges[x - rect.x] += edge_at(image, x, y);
    }
  }
  InkRows out;
  out.structural.assign(rect.w, false);
  for (uint32_t i = 0; i < rect.w; ++i) {
    out.structural[i] = uint64_t(column_edges[i]) * 10 > uint64_t(rect.h) * 9;
  }

  uint32_t run = 0;
  for (uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
    uint32_t edges = 0;
    for (uint32_t x = rect.x + 1; x < rect.x + rect.w && edges < 2; ++x) {
      if (!out.structural[x - rect.x] && edge_at(image, x, y)) ++edges;
    }
    if (edges >= 2) {
      ++run;
      ++out.rows;
    } else if (run > 0) {
      out.runs.push_back(InkRun{y - run, run});
      run = 0;
    }
  }
  if (run > 0) out.runs.push_back(InkRun{rect.y + rect.h - run, run});
  return out;
}

}  // namespace

Preparation prepare_for(const GreyImage& image, const Bounds& rect, const Bounds& display) {
  Preparation out;
  if (empty(rect)) return out;
  // The ground is the commonest shade; text is light on it when the ground is dark.
  std::array<uint64_t, 256> histogram{};
  for (uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
    const uint8_t* row = image.pixels.data() + size_t(y) * image.width;
    for (uint32_t x = rect.x; x < rect.x + rect.w; ++x) ++histogram[row[x]];
  }
  std::array<uint64_t, 16> buckets{};
  for (size_t shade = 0; shade < 256; ++shade) buckets[shade / 16] += histogram[shade];
  const size_t ground = size_t(std::max_element(buckets.begin(), buckets.end()) - buckets.begin());
  out.invert = ground < 8;

  InkRows ink = ink_rows(image, rect);
  // Dialogs, toolbars and panels hold a little text in places: the sparse mode finds it where the
  // page analysis sees no blocks.
  const uint64_t area = uint64_t(rect.w) * rect.h;
  const uint64_t display_area = std::max<uint64_t>(uint64_t(display.w) * display.h, 1);
  const bool small = area * 5 < display_area;
  const bool thin = uint64_t(ink.rows) * 3 < rect.h;
  out.mode = small || thin ? PageMode::kSparse : PageMode::kColumn;
  if (!ink.runs.empty()) {
    std::vector<uint32_t> runs;
    for (const InkRun& run : ink.runs) runs.push_back(run.height);
    const uint32_t line = middle_of(std::move(runs));
    // The engine reads best with lines of text (ascender to descender) of 20 pixels or more;
    // screen text is often half that.
    if (line < kSmallLine) {
      out.scale = 3;
    } else if (line < kLargeLine) {
      out.scale = 2;
    }
    // Recognition time grows with the pixels, though far less than their number: the engine
    // brings each line to one height.
    while (out.scale > 1 && uint64_t(rect.w) * rect.h * out.scale * out.scale > kMaxScaledPixels) {
      --out.scale;
    }
    const bool light_small = !out.invert && line < kFirstGlanceLine;
    const bool dark_lines = out.invert && line >= kSmallLine && out.scale == 2;
    if (out.mode == PageMode::kColumn && (line < kSmallLine || light_small || dark_lines) &&
        out.scale < 3) {
      out.by_line = true;
      out.line_rows =
          std::min(kMaxLineScale, (dark_lines ? kDarkLineHeight : kLineHeight) / double(line));
      out.line_columns = out.line_rows * (dark_lines          ? 1.0
                                          : line < kSmallLine ? kLineAspect
                                                              : kLightLineAspect);
    } else if ((out.mode == PageMode::kColumn || !small) && out.scale == 2 && !out.invert &&
               line >= kFirstGlanceLine) {
      out.scale = 1;
      out.second_scale = 2;
    }
  }
  return out;
}

GreyImage prepared_image(const GreyImage& image, const Bounds& rect,
                         const Preparation& preparation) {
  return prepared_image(image, rect, preparation.invert, rect.w * preparation.scale,
                        rect.h * preparation.scale);
}

GreyImage prepared_image(const GreyImage& image, const Bounds& rect, bool invert, uint32_t width,
                         uint32_t height) {
  GreyImage out{rect.w, rect.h, std::vector<uint8_t>(size_t(rect.w) * rect.h)};
  for (uint32_t y = 0; y < rect.h; ++y) {
    const uint8_t* from = image.pixels.data() + size_t(rect.y + y) * image.width + rect.x;
    uint8_t* to = out.pixels.data() + size_t(y) * rect.w;
    for (uint32_t x = 0; x < rect.w; ++x) to[x] = invert ? uint8_t(255 - from[x]) : from[x];
  }
  const bool scaled = width > rect.w || height > rect.h;
  if (scaled) out = resize_grey(out, width, height);
  if (scaled && invert) {
    // Small light text's thin strokes are a pixel high; scaled, they stay faint, and the engine
    // reads a terminal's underscore (at the foot of its cell, under the letters) as a space. The
    // long level strokes (underscores, rules; not the short bars of letters) are thickened by a
    // row above and below.
    const uint32_t shortest = 5 * width / std::max<uint32_t>(rect.w, 1);
    constexpr uint8_t kLevelInk = 160;  // scaled, a faint stroke is mid-grey
    const std::vector<uint8_t> before = out.pixels;
    for (uint32_t y = 0; y < out.height; ++y) {
      const uint8_t* row = before.data() + size_t(y) * out.width;
      for (uint32_t x = 0; x < out.width;) {
        if (row[x] >= kLevelInk) {
          ++x;
          continue;
        }
        uint32_t end = x;
        while (end < out.width && row[end] < kLevelInk) ++end;
        for (uint32_t k = x; end - x >= shortest && k < end; ++k) {
          for (uint32_t other : {y - 1, y + 1}) {
            if (other >= out.height) continue;  // above the first row wraps round to a large one
            uint8_t& pixel = out.pixels[size_t(other) * out.width + k];
            pixel = std::min(pixel, row[k]);
          }
        }
        x = end;
      }
    }
  }
  return out;
}

uint32_t middle_height(const std::vector<Strip>& strips) {
  std::vector<uint32_t> heights;
  for (const Strip& strip : strips) heights.push_back(strip.bottom - strip.top);
  return middle_of(std::move(heights));
}

namespace {

// The runs of rows with ink, a thin one (an underscore or accent cut off by a row of no ink, a
// rule between lines) joined to the neighbour it lies nearer when that lies within a line's
// height. A part without any is one strip.
std::vector<Strip> text_strips(const InkRows& ink, const Bounds& rect) {
  std::vector<Strip> strips;
  for (const InkRun& run : ink.runs) {
    strips.push_back(Strip{run.top, run.top + run.height});
  }
  if (strips.empty()) return {Strip{uint32_t(rect.y), uint32_t(rect.y) + rect.h}};
  const uint32_t typical = middle_height(strips);
  for (size_t i = 0; i < strips.size() && strips.size() > 1;) {
    if ((strips[i].bottom - strips[i].top) * 3 >= typical) {
      ++i;
      continue;
    }
    const bool up = i > 0 && (i + 1 == strips.size() || strips[i].top - strips[i - 1].bottom <=
                                                            strips[i + 1].top - strips[i].bottom);
    const size_t into = up ? i - 1 : i + 1;
    // One far from any line (a frame's edge below the last line) is a strip of its own.
    const uint32_t gap =
        up ? strips[i].top - strips[into].bottom : strips[into].top - strips[i].bottom;
    if (gap > typical) {
      ++i;
      continue;
    }
    strips[into].top = std::min(strips[into].top, strips[i].top);
    strips[into].bottom = std::max(strips[into].bottom, strips[i].bottom);
    strips.erase(strips.begin() + ptrdiff_t(i));
    if (up) --i;
  }
  return strips;
}

uint64_t mix(uint64_t hash, uint64_t value) {
  return hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

uint64_t strip_hash(const GreyImage& image, const Bounds& rect, const Strip& strip,
                    const Preparation& preparation, const std::string& language) {
  uint64_t hash = std::hash<std::string>{}(language);
  for (uint64_t value :
       {uint64_t(rect.w), uint64_t(strip.bottom - strip.top), uint64_t(preparation.invert),
        uint64_t(preparation.scale), uint64_t(preparation.mode), uint64_t(preparation.by_line),
        uint64_t(std::lround(preparation.line_rows * 1000)),
        uint64_t(std::lround(preparation.line_columns * 1000)),
        uint64_t(preparation.second_scale)}) {
    hash = mix(hash, value);
  }
  for (uint32_t y = strip.top; y < strip.bottom; ++y) {
    std::string_view row(
        reinterpret_cast<const char*>(image.pixels.data() + size_t(y) * image.width + rect.x),
        rect.w);
    hash = mix(hash, std::hash<std::string_view>{}(row));
  }
  return hash;
}

Bounds scaled_rect(const Bounds& r, double factor, const GreyImage& image) {
  auto at = [&](uint32_t v, uint32_t limit) {
    return std::min<uint32_t>(uint32_t(std::floor(double(v) * factor)), limit);
  };
  uint32_t x0 = at(r.x, image.width), y0 = at(r.y, image.height);
  uint32_t x1 = std::min<uint32_t>(uint32_t(std::ceil(double(r.x + r.w) * factor)), image.width);
  uint32_t y1 = std::min<uint32_t>(uint32_t(std::ceil(double(r.y + r.h) * factor)), image.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return Bounds{int32_t(x0), int32_t(y0), x1 - x0, y1 - y0};
}

}  // namespace

std::vector<PartReading> prepare_parts(Sources& sources, const std::vector<ScreenRegion>& regions,
                                       const std::string& language) {
  const GreyImage& grey = sources.grey;
  const double factor = double(grey.width) / double(sources.image.width);
  const Bounds display{0, 0, grey.width, grey.height};
  std::vector<PartReading> parts;
  for (const ScreenRegion& region : regions) {
    for (const Bounds& part_bounds : region.parts) {
      Bounds rect = scaled_rect(part_bounds, factor, grey);
      if (empty(rect)) continue;
      Preparation preparation = prepare_for(grey, rect, display);
      const GreyImage& source = preparation.invert ? sources.brightest_channel() : grey;
      PartReading part{&source, rect, preparation};
      InkRows ink = ink_rows(source, rect);
      part.strips = text_strips(ink, rect);
      part.structural = std::move(ink.structural);
      // A table's page is read at its second scale at once: read at its own size, its cells lose
      // their spaces (`2 m` as `2m`), and few of its pixels are text to save time on.
      if (preparation.second_scale > 0 && preparation.mode == PageMode::kSparse &&
          mostly_cells(part)) {
        preparation.scale = preparation.second_scale;
        preparation.second_scale = 0;
        part.preparation = preparation;
      }
      const size_t count = part.strips.size();
      part.lines.resize(count);
      part.ways.assign(count, StripWay::kWithPage);
      part.cuts.push_back(uint32_t(rect.y));
      for (size_t i = 0; i + 1 < count; ++i) {
        part.cuts.push_back((part.strips[i].bottom + part.strips[i + 1].top) / 2);
      }
      part.cuts.push_back(uint32_t(rect.y) + rect.h);
      for (size_t i = 0; i < count; ++i) {
        part.hashes.push_back(strip_hash(source, rect, part.strips[i], preparation, language));
      }
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

}  // namespace tolvy::recognition
