#include "input/internal/screenshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/image.h"
#include "input/internal/values.h"

namespace tolvy::input {
namespace {

constexpr uint8_t kCanvas[4] = {0x14, 0x14, 0x16, 0xFF};

// At least 1, rounded half away from zero, and never beyond the 32 bits.
uint32_t round_size(double value) {
  double rounded = std::round(value);
  if (!(rounded >= 1)) return 1;
  if (rounded >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

// Toward zero into 0…4,294,967,295; NaN gives 0.
uint32_t truncate_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Source over destination: the display's pixels over the canvas, clipped to the canvas.
void draw_over(RgbaImage& canvas, const RgbaImage& image, int64_t at_x, int64_t at_y) {
  int64_t x0 = std::max<int64_t>(at_x, 0), y0 = std::max<int64_t>(at_y, 0);
  int64_t x1 = std::min<int64_t>(at_x + image.width, canvas.width);
  int64_t y1 = std::min<int64_t>(at_y + image.height, canvas.height);
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* src = &image.pixels[(size_t(y - at_y) * image.width + size_t(x0 - at_x)) * 4];
    uint8_t* dst = &canvas.pixels[(size_t(y) * canvas.width + size_t(x0)) * 4];
    for (int64_t x = x0; x < x1; ++x, src += 4, dst += 4) {
      uint32_t a = src[3];
      if (a == 255) {
        std::copy(src, src + 4, dst);
        continue;
      }
      for (int c = 0; c < 3; ++c) dst[c] = uint8_t((src[c] * a + dst[c] * (255 - a) + 127) / 255);
      dst[3] = uint8_t(a + (dst[3] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace

ScreenshotLayout layout_screenshot(const std::vector<Bounds>& displays) {
  ScreenshotLayout layout;
  if (displays.empty()) return layout;
  int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
  int64_t max_x = std::numeric_limits<int64_t>::min(), max_y = max_x;
  for (const Bounds& d : displays) {
    min_x = std::min<int64_t>(min_x, d.x);
    min_y = std::min<int64_t>(min_y, d.y);
    max_x = std::max<int64_t>(max_x, saturate_i32(int64_t{d.x} + d.w));
    max_y = std::max<int64_t>(max_y, saturate_i32(int64_t{d.y} + d.h));
  }
  layout.min_x = static_cast<int32_t>(min_x);
  layout.min_y = static_cast<int32_t>(min_y);
  int64_t w = saturate_i32(max_x - min_x), h = saturate_i32(max_y - min_y);
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  double W = double(w), H = double(h);
  layout.q = std::min({kMaxSide / std::max(W, H), std::sqrt(kMaxPixels / (W * H)), 1.0});
  layout.width = round_size(W * layout.q);
  layout.height = round_size(H * layout.q);
  for (const Bounds& d : displays) {
    layout.places.push_back({static_cast<int64_t>(std::round(layout.q * (double(d.x) - min_x))),
                             static_cast<int64_t>(std::round(layout.q * (double(d.y) - min_y))),
                             round_size(layout.q * d.w), round_size(layout.q * d.h)});
  }
  return layout;
}

std::string screenshot_text(const ScreenshotLayout& layout,
                            const std::vector<capture::ScreenCapture>& captures) {
  std::string list;
  for (size_t i = 0; i < captures.size(); ++i) {
    const capture::ScreenCapture& screen = captures[i];
    // The listed bounds are rounded down, the drawing position to nearest.
    auto x0 = static_cast<int64_t>(std::floor(layout.q * (double(screen.x) - layout.min_x)));
    auto x1 = x0 + static_cast<int64_t>(std::floor(layout.q * screen.w));
    if (i > 0) list += "; ";
    list += "screen " + std::to_string(i + 1) + " (" + screen.name +
            (screen.focused ? ", focused" : "") + ") at x " + std::to_string(x0) + "\u2013" +
            std::to_string(x1);
  }
  return std::to_string(captures.size()) + " screens side by side in one image: " + list +
         ". Use zoom for small text.";
}

RgbaImage compose_screenshot(const ScreenshotLayout& layout,
                             const std::vector<capture::ScreenCapture>& captures) {
  RgbaImage canvas{layout.width, layout.height, {}};
  canvas.pixels.resize(size_t(canvas.width) * canvas.height * 4);
  for (size_t i = 0; i < canvas.pixels.size(); i += 4) {
    std::copy(kCanvas, kCanvas + 4, &canvas.pixels[i]);
  }
  for (size_t i = 0; i < captures.size() && i < layout.places.size(); ++i) {
    const Placement& place = layout.places[i];
    draw_over(canvas, capture::resize_image(captures[i].image, place.w, place.h), place.x, place.y);
  }
  return canvas;
}

Result<Crop> zoom_crop(const Region& region, const ScreenshotOrigin& origin,
                       const std::vector<ZoomDisplay>& displays) {
  // Corners given the wrong way round still mean the rectangle between them.
  double left = std::min(region[0], region[2]), right = std::max(region[0], region[2]);
  double top = std::min(region[1], region[3]), bottom = std::max(region[1], region[3]);
  double X0 = origin.origin_x + left / origin.scale, X1 = origin.origin_x + right / origin.scale;
  double Y0 = origin.origin_y + top / origin.scale, Y1 = origin.origin_y + bottom / origin.scale;
  double cx = (X0 + X1) / 2, cy = (Y0 + Y1) / 2;
  for (size_t i = 0; i < displays.size(); ++i) {
    const ZoomDisplay& d = displays[i];
    if (!(d.rect.x <= cx && cx < double(d.rect.x) + d.rect.w && d.rect.y <= cy &&
          cy < double(d.rect.y) + d.rect.h)) {
      continue;
    }
    if (d.image_width == 0 || d.image_height == 0) break;
    uint32_t px0 = truncate_u32((X0 - d.rect.x) * d.scale);
    uint32_t py0 = truncate_u32((Y0 - d.rect.y) * d.scale);
    uint32_t px1 = truncate_u32((X1 - d.rect.x) * d.scale);
    uint32_t py1 = truncate_u32((Y1 - d.rect.y) * d.scale);
    auto extent = [](uint32_t from, uint32_t to, uint32_t size) {
      uint32_t end = std::min(to, size);
      return std::max<uint32_t>(end > from ? end - from : 0, 1);
    };
    Crop crop{i, px0, py0, extent(px0, px1, d.image_width), extent(py0, py1, d.image_height)};
    // Clipped to the image, and never empty.
    crop.x = std::min(crop.x, d.image_width - 1);
    crop.y = std::min(crop.y, d.image_height - 1);
    crop.w = std::min(crop.w, d.image_width - crop.x);
    crop.h = std::min(crop.h, d.image_height - crop.y);
    return crop;
  }
  return fail("region is outside every screen");
}

Size zoom_size(uint32_t w, uint32_t h) {
  double longer = std::max(w, h);
  if (longer <= kMaxSide) return {w, h};
  double f = kMaxSide / longer;
  double fit_w = std::floor(w * f), fit_h = std::floor(h * f);
  double ratio = std::min(fit_w / w, fit_h / h);
  return {round_size(w * ratio), round_size(h * ratio)};
}

RgbaImage crop_image(const RgbaImage& image, const Crop& crop) {
  RgbaImage out{crop.w, crop.h, std::vector<uint8_t>(size_t(crop.w) * crop.h * 4)};
  for (uint32_t row = 0; row < crop.h; ++row) {
    const uint8_t* src = &image.pixels[(size_t(crop.y + row) * image.width + crop.x) * 4];
    std::copy(src, src + size_t(crop.w) * 4, &out.pixels[size_t(row) * crop.w * 4]);
  }
  return out;
}

}  // namespace tolvy::input
