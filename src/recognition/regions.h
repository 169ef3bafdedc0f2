// Recognition of a display region by region: what each window shows of itself, top of the stack
// first, then the rest of the display. A whole screen read as one page loses text where windows
// of different kinds meet (a light dialog over a dark terminal reads as nothing); each window
// alone is read well.
//
// recognise_regions (regions.cc) reads in these steps, each a function of the file named:
//   1. prepare_parts (parts.cc): each part of a region in the recognition image (grey, at most
//      2560 pixels wide), how it is prepared for the engine (its ground, scale and page mode), its
//      strips (the runs of rows that cross glyphs, one line of text each) and the hash of each
//      strip's pixels;
//   2. recall_strips (regions.cc): the strips whose pixels the memory of lines holds take their
//      lines from it;
//   3. alone_jobs (alone.cc): how each other strip is read (strip_way) and the jobs of those read
//      alone;
//   4. piece_jobs (pieces.cc): each run of the rest, cut into bands on rows without text and each
//      band to the columns that hold text;
//   5. read_jobs (reading.cc): the jobs read one after another on one engine, each first in the
//      language most words were read in so far (first_language);
//   6. place_lines (reading.cc): each line read goes to the strip its middle lies in;
//   7. find_doubts (doubts.cc): the strips and words whose reading is in doubt (line_doubt,
//      line_read_again, word_doubted), each as a job of its own, read more closely (read_jobs
//      again);
//   8. choose_readings (doubts.cc): of a reading in doubt and its second reading, the one the rules
//      keep (word_reading_wins, joined_reading_wins, line_reading_wins);
//   9. remember_strips (regions.cc): the memory keeps the lines of the strips read;
//  10. joined_text (regions.cc): the lines of the parts in order.
// What a strip's pixels show (its ink's columns, character cell and underscores) is measured in
// strip_ink.cc. The rules of steps 3, 5, 7 and 8 are plain functions (internal/rules.h), apart
// from the engine; so is what the boxes of the characters the engine read tell of their heights
// (internal/glyphs.h: a low letter that is a tall sign, an f that is an r).
//
// Thread: any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/image.h"
#include "recognition/memory.h"
#include "recognition/ocr.h"

namespace tolvy::recognition {

using capture::Bounds;
using capture::ScreenCapture;

// One part of a display to read: the rectangles that make up the visible part of one window (or
// of the display around the windows), in image pixels.
struct ScreenRegion {
  std::vector<Bounds> parts;
};

// The regions of a capture, given the desktop's windows top of the stack first: for each shown
// window on the display (minimised ones and those on other desktops do not count) its visible
// part, then the part of the display no window covers. The program's own windows are no region
// and hide what lies under them. Slivers too small to hold a line of text are left out.
std::vector<ScreenRegion> screen_regions(const ScreenCapture& capture,
                                         const std::vector<platform::WindowFacts>& windows);

// The text of the regions in order, each region's parts top to bottom, their lines joined by
// line feeds. An image or region that cannot be read adds nothing. With a memory, lines read in
// the last calls are taken from it.
std::string recognise_regions(const RgbaImage& image, const std::vector<ScreenRegion>& regions,
                              RecognitionMemory* memory = nullptr);

// The same, taking the capture and letting go of its pixels once the parts are prepared: a
// display's read then holds its grey images alone beside the engine's working memory.
std::string recognise_regions(RgbaImage&& image, const std::vector<ScreenRegion>& regions,
                              RecognitionMemory* memory = nullptr);

}  // namespace tolvy::recognition
