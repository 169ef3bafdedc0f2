// Step 1 of reading regions: each part of a region as it is read, from the pixels alone. In: the
// capture and its regions. Out: for each part its rectangle in the recognition image, its
// preparation, its strips (one line of text each), the rows that belong to each strip and the hash
// of each strip's pixels; the lines read are filled in by the later steps.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/image.h"
#include "recognition/internal/regions.h"
#include "recognition/internal/rules.h"
#include "recognition/ocr.h"
#include "recognition/regions.h"

namespace tolvy::recognition {

inline constexpr int kEdge = 40;  // a change of shade this sharp is the edge of a glyph

// Whether pixel x of row y differs sharply from the one left of it. Asked of every pixel of a
// part, in the files of several steps: inline.
inline bool edge_at(const GreyImage& image, uint32_t x, uint32_t y) {
  const uint8_t* row = image.pixels.data() + size_t(y) * image.width;
  return std::abs(int(row[x]) - int(row[x - 1])) > kEdge;
}

// The lines of text of a part: rows [top, bottom) of the recognition image that cross glyphs.
// A part is read line by line from the memory, and what is new in runs of lines.
struct Strip {
  uint32_t top = 0;
  uint32_t bottom = 0;
};

// The height of the middle one of the strips by height; 0 for none.
uint32_t middle_height(const std::vector<Strip>& strips);

// A part as it is read: its strips, and for each the lines read (their words' rows in pixels of
// the recognition image) or remembered (text only).
struct PartReading {
  const GreyImage* source = nullptr;
  Bounds rect;
  Preparation preparation;
  std::vector<bool> structural;  // per column of the rectangle
  std::vector<Strip> strips;
  std::vector<uint64_t> hashes;
  std::vector<StripWay> ways;
  std::vector<std::vector<RecognisedLine>> lines;
  // Rows of the recognition image that belong to strip i: from the middle of the gap above it to
  // the middle of the gap below (the part's edges for the first and last).
  std::vector<uint32_t> cuts;
  std::vector<std::vector<uint8_t>> ink;  // per strip, its ink's columns once looked at
};

// The grey images a display is read from: luma, and for light text on a dark ground each pixel's
// brightest channel (a terminal's red, blue and magenta names are then as bright as its white
// ones), made the first time a part needs it.
struct Sources {
  const RgbaImage& image;
  GreyImage grey;
  std::optional<GreyImage> brightest;

  const GreyImage& brightest_channel() {
    if (!brightest) brightest = recognition_image(image, Shade::kBrightestChannel);
    return *brightest;
  }
};

// Step 1. Each part of each region in the recognition image, with how it is prepared for the
// engine, its strips, the rows that belong to each and the hash of each strip's pixels.
std::vector<PartReading> prepare_parts(Sources& sources, const std::vector<ScreenRegion>& regions,
                                       const std::string& language);

}  // namespace tolvy::recognition
