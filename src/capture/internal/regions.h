// The steps of reading regions, for it and its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/capture.h"
#include "capture/image.h"
#include "capture/ocr.h"

namespace tolvy::capture {

// `area` minus `cut`: at most four rectangles.
std::vector<Bounds> subtract(const Bounds& area, const Bounds& cut);

// How one rectangle of a grey image is prepared for the engine.
struct Preparation {
  bool invert = false;  // light text on a dark ground
  uint32_t scale = 1;   // small text is scaled up
  PageMode mode = PageMode::kColumn;
};

// Judged from the pixels: the ground's shade, the height of the lines of text, how much of the
// rectangle holds text.
Preparation prepare_for(const GreyImage& image, const Bounds& rect, const Bounds& display);

// The rectangle cut out of the image, inverted and scaled as prepared (scaled light text with its
// long level strokes thickened).
GreyImage prepared_image(const GreyImage& image, const Bounds& rect,
                         const Preparation& preparation);

}  // namespace tolvy::capture
