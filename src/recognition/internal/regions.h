// How a region's rectangles are cut and prepared for the engine: for the steps of reading regions
// and their tests.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/capture.h"
#include "capture/image.h"
#include "recognition/ocr.h"
#include "recognition/regions.h"

namespace tolvy::recognition {

// `area` minus `cut`: at most four rectangles.
std::vector<Bounds> subtract(const Bounds& area, const Bounds& cut);

// Whether the rectangle holds no pixel.
inline bool empty(const Bounds& r) { return r.w == 0 || r.h == 0; }

// How one rectangle of a grey image is prepared for the engine.
struct Preparation {
  bool invert = false;  // light text on a dark ground
  uint32_t scale = 1;   // small text is scaled up
  PageMode mode = PageMode::kColumn;
  // Small text of a window is read line by line, each line scaled by its own rows and columns per
  // pixel: tall enough for its punctuation, and narrower than that (the engine's time follows the
  // width).
  bool by_line = false;
  double line_rows = 1;
  double line_columns = 1;
  // A window's text that twice its size would read best is read at its own size first, which
  // costs far less: a word the engine doubts, and the last of a line whose ink runs on past it
  // (the full stop or comma that ends it dropped), is read again alone at this scale. 0: none.
  uint32_t second_scale = 0;
};

// Judged from the pixels: the ground's shade, the height of the lines of text, how much of the
// rectangle holds text.
Preparation prepare_for(const GreyImage& image, const Bounds& rect, const Bounds& display);

// The rectangle cut out of the image, inverted and scaled as prepared (scaled light text with its
// long level strokes thickened).
GreyImage prepared_image(const GreyImage& image, const Bounds& rect,
                         const Preparation& preparation);

// The same, scaled to `width` × `height`.
GreyImage prepared_image(const GreyImage& image, const Bounds& rect, bool invert, uint32_t width,
                         uint32_t height);

}  // namespace tolvy::recognition
