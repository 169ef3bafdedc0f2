// Images for hand-off: scaling, PNG and JPEG encoding, grey images and thumbnails.
// Thread: any.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace tolvy::capture {

using platform::RgbaImage;

// 8-bit grey pixels, rows top to bottom, no padding.
struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A copy no wider than `max_width`: scaled with a triangle filter, keeping the aspect ratio
// (height at least 1) when it is wider, unchanged otherwise.
RgbaImage resize_to_width(const RgbaImage& image, uint32_t max_width);

// Scaled to exactly `width` × `height` (each at least 1) with a triangle filter.
RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height);

// resize_to_width, then an 8-bit RGBA PNG. A failed encoding gives what was written (maybe
// nothing).
std::vector<uint8_t> encode_png_width(const RgbaImage& image, uint32_t max_width);

// A baseline colour JPEG without the alpha channel; empty when encoding fails.
std::vector<uint8_t> encode_jpeg(const RgbaImage& image, int quality);

// Rec. 709 luma: 0.2126 R + 0.7152 G + 0.0722 B, alpha ignored.
GreyImage grey_image(const RgbaImage& image);

// Each pixel's brightest channel: coloured text on a dark ground (red, blue, magenta) keeps the
// contrast that luma takes from it.
GreyImage brightest_channel(const RgbaImage& image);

// Grey, scaled to exactly `width` × `height` with a triangle filter.
GreyImage resize_grey(const GreyImage& image, uint32_t width, uint32_t height);

// The shade most pixels of the rectangle have: its ground.
uint8_t commonest_shade(const GreyImage& image, const platform::Bounds& rect);

// The rectangle cut out of the image and set in a margin of its ground's shade, `margin` pixels
// wide on every side.
GreyImage in_margin(const GreyImage& image, const platform::Bounds& rect, uint32_t margin);

// The middle one of the values by size (of an even count, the upper of the two), a typical one
// that a few odd ones do not move; 0 for none.
template <typename T>
T middle_of(std::vector<T> values) {
  if (values.empty()) return T{};
  std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
  return values[values.size() / 2];
}

inline constexpr uint32_t kThumbnailWidth = 64;
inline constexpr uint32_t kThumbnailHeight = 36;

// The 64 × 36 grey thumbnail that tells one screen from the next: 2,304 bytes. The pixels of
// `grey` (rectangles within the image) count as mid-grey, whatever they show.
std::vector<uint8_t> thumbnail(const RgbaImage& image,
                               const std::vector<platform::Bounds>& grey = {});

// A PNG (or JPEG) decoded to grey; none when it cannot be read.
std::optional<GreyImage> decode_grey(const std::vector<uint8_t>& bytes);

}  // namespace tolvy::capture
