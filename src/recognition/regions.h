// Recognition of a display region by region: what each window shows of itself, top of the stack
// first, then the rest of the display. A whole screen read as one page loses text where windows
// of different kinds meet (a light dialog over a dark terminal reads as nothing); each window
// alone is read well.
//
// Thread: any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/image.h"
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

// What the last few calls of recognise_regions read, line by line: a line of text whose pixels
// did not change (in a window left alone while another one changed, or moved up when a terminal
// scrolled) is not read again, since the engine gives the same pixels the same text. Only the
// lines around it that are new are read. One caller at a time.
class RecognitionMemory {
 public:
  // How many lines of text the last call took from the memory rather than reading them.
  size_t reused() const { return reused_; }

 private:
  friend std::string recognise_regions(const RgbaImage&, const std::vector<ScreenRegion>&,
                                       RecognitionMemory*);
  struct Strip {
    uint64_t hash = 0;  // of its pixels, with their width, preparation and language
    std::vector<std::string> lines;
    uint64_t last_call = 0;
  };
  std::vector<Strip> strips_;
  uint64_t calls_ = 0;
  size_t reused_ = 0;
};

// The text of the regions in order, each region's parts top to bottom, their lines joined by
// line feeds. An image or region that cannot be read adds nothing. With a memory, lines read in
// the last calls are taken from it.
std::string recognise_regions(const RgbaImage& image, const std::vector<ScreenRegion>& regions,
                              RecognitionMemory* memory = nullptr);

}  // namespace tolvy::recognition
