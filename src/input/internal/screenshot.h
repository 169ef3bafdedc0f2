// The composite screenshot of every display and the crop of a zoom, as arithmetic on the
// displays' rectangles, and the image work that follows from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/capture.h"
#include "input/computer.h"

namespace tolvy::input {

using platform::Bounds;
using platform::RgbaImage;

inline constexpr double kMaxSide = 1568;
inline constexpr double kMaxPixels = 1150000;

// Where one display's image goes on the canvas, and its size there.
struct Placement {
  int64_t x = 0;
  int64_t y = 0;
  uint32_t w = 1;
  uint32_t h = 1;
};

struct ScreenshotLayout {
  int32_t min_x = 0;
  int32_t min_y = 0;
  double q = 1;  // canvas pixels per desktop pixel: never above 1
  uint32_t width = 1;
  uint32_t height = 1;
  std::vector<Placement> places;  // in the order of the displays given
};

// The canvas over the displays' bounding box, at most 1568 pixels on its longer side and about
// 1.15 million pixels in all.
ScreenshotLayout layout_screenshot(const std::vector<Bounds>& displays);

// "{n} screens side by side in one image: screen 1 (name, focused) at x 0–784; …. Use zoom for
// small text." for the captures in order.
std::string screenshot_text(const ScreenshotLayout& layout,
                            const std::vector<capture::ScreenCapture>& captures);

// The canvas colour with every capture drawn over it where the layout puts it.
RgbaImage compose_screenshot(const ScreenshotLayout& layout,
                             const std::vector<capture::ScreenCapture>& captures);

// A rectangle of a display's image.
struct Crop {
  size_t display = 0;  // index into the displays given
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 1;
  uint32_t h = 1;
};

// x0, y0, x1, y1 in screenshot pixels.
using Region = std::array<double, 4>;

struct ZoomDisplay {
  Bounds rect;  // the display on the desktop
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  double scale = 1;  // image pixels per desktop pixel
};

// The part of the display under the centre of `region` (four screenshot pixels x0, y0, x1, y1)
// that the region covers, at least 1 × 1 and inside the image. Fails with "region is outside
// every screen" when the centre is on no display.
Result<Crop> zoom_crop(const Region& region, const ScreenshotOrigin& origin,
                       const std::vector<ZoomDisplay>& displays);

// The size a crop is shown at: unchanged up to 1568 pixels a side, else fitted into 1568 on
// its longer side keeping the aspect ratio.
struct Size {
  uint32_t w = 1;
  uint32_t h = 1;
  bool operator==(const Size&) const = default;
};
Size zoom_size(uint32_t w, uint32_t h);

// The rectangle of `image`, which must lie inside it.
RgbaImage crop_image(const RgbaImage& image, const Crop& crop);

}  // namespace tolvy::input
