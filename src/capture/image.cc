#include "capture/image.h"

#include <png.h>
#include <turbojpeg.h>

// The resizer is compiled here, for this file only, with its self-checks off: the packaged build
// aborts the process on an over-strict rounding check for many downscaling ratios (1920 pixels to
// 1568 among them), just before it normalises the filter weights anyway.
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBIR_ASSERT(x) ((void)0)
#include <stb_image_resize.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace tolvy::capture {
namespace {

uint32_t scaled_height(uint32_t width, uint32_t height, uint32_t max_width) {
  double h = std::floor(double(max_width) * double(height) / double(width));
  return h < 1 ? 1 : static_cast<uint32_t>(h);
}

bool resize_pixels(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t to_w,
                   uint32_t to_h, int channels) {
  return stbir_resize_uint8_generic(src, int(w), int(h), 0, dst, int(to_w), int(to_h), 0, channels,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr) == 1;
}

}  // namespace

RgbaImage resize_to_width(const RgbaImage& image, uint32_t max_width) {
  if (image.width <= max_width || image.height == 0 || max_width == 0) return image;
  RgbaImage out;
  out.width = max_width;
  out.height = scaled_height(image.width, image.height, max_width);
  out.pixels.resize(size_t(out.width) * out.height * 4);
  if (!resize_pixels(image.pixels.data(), image.width, image.height, out.pixels.data(), out.width,
                     out.height, 4)) {
    return image;
  }
  return out;
}

RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (image.width == width && image.height == height) return image;
  RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  if (image.width == 0 || image.height == 0) return out;
  resize_pixels(image.pixels.data(), image.width, image.height, out.pixels.data(), width, height,
                4);
  return out;
}

std::vector<uint8_t> encode_png_width(const RgbaImage& source, uint32_t max_width) {
  RgbaImage image = resize_to_width(source, max_width);
  if (image.width == 0 || image.height == 0) return {};
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return {};
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return {};
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return {};
  struct Destroy {
    void operator()(void* handle) const { tjDestroy(handle); }
  };
  std::unique_ptr<void, Destroy> encoder(tjInitCompress());
  if (!encoder) return {};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // RGBX: the fourth byte is skipped, so the JPEG carries colour only.
  int status =
      tjCompress2(encoder.get(), image.pixels.data(), int(image.width), 0, int(image.height),
                  TJPF_RGBX, &jpeg, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::vector<uint8_t> out;
  if (status == 0 && jpeg != nullptr) out.assign(jpeg, jpeg + size);
  if (jpeg != nullptr) tjFree(jpeg);
  return out;
}

GreyImage grey_image(const RgbaImage& image) {
  GreyImage out{image.width, image.height, {}};
  size_t count = size_t(image.width) * image.height;
  out.pixels.resize(count);
  const uint8_t* src = image.pixels.data();
  // Fixed point with 16 fractional bits: the weights sum to exactly 65536.
  constexpr uint32_t kR = 13933, kG = 46871, kB = 4732;
  for (size_t i = 0; i < count; ++i, src += 4) {
    out.pixels[i] = static_cast<uint8_t>((kR * src[0] + kG * src[1] + kB * src[2] + 32768) >> 16);
  }
  return out;
}

GreyImage brightest_channel(const RgbaImage& image) {
  GreyImage out{image.width, image.height, {}};
  size_t count = size_t(image.width) * image.height;
  out.pixels.resize(count);
  const uint8_t* src = image.pixels.data();
  for (size_t i = 0; i < count; ++i, src += 4) out.pixels[i] = std::max({src[0], src[1], src[2]});
  return out;
}

GreyImage resize_grey(const GreyImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  GreyImage out{width, height, std::vector<uint8_t>(size_t(width) * height)};
  if (image.width == 0 || image.height == 0 ||
      !resize_pixels(image.pixels.data(), image.width, image.height, out.pixels.data(), width,
                     height, 1)) {
    return out;
  }
  return out;
}

uint8_t commonest_shade(const GreyImage& image, const platform::Bounds& rect) {
  std::array<uint64_t, 256> histogram{};
  for (uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
    const uint8_t* row = image.pixels.data() + size_t(y) * image.width + rect.x;
    for (uint32_t x = 0; x < rect.w; ++x) ++histogram[row[x]];
  }
  return uint8_t(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
}

GreyImage in_margin(const GreyImage& image, const platform::Bounds& rect, uint32_t margin) {
  GreyImage out{rect.w + 2 * margin, rect.h + 2 * margin, {}};
  out.pixels.assign(size_t(out.width) * out.height, commonest_shade(image, rect));
  for (uint32_t y = 0; y < rect.h; ++y) {
    std::copy_n(image.pixels.data() + size_t(rect.y + y) * image.width + rect.x, rect.w,
                out.pixels.data() + size_t(y + margin) * out.width + margin);
  }
  return out;
}

namespace {

// One axis of the triangle filter that resize_pixels() uses, from `from` samples to `to`: for
// each output sample the first input sample it reads and their weights, which sum to 1. Samples
// beyond the edge are the edge's own (clamped), as there.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> start;  // where each output's weights begin in `weights`
  std::vector<float> weights;
  std::vector<uint32_t> fixed;  // the same with 16 fractional bits, summing to exactly 65536
};

Taps triangle_taps(uint32_t from, uint32_t to) {
  const double scale = double(to) / double(from);
  const double radius = scale < 1 ? 1.0 / scale : 1.0;  // the filter's half-width, input samples
  Taps taps;
  std::vector<double> merged;
  for (uint32_t o = 0; o < to; ++o) {
    const double centre = (double(o) + 0.5) / scale;
    const int64_t lo = int64_t(std::floor(centre - radius - 0.5));
    const int64_t hi = int64_t(std::ceil(centre + radius - 0.5));
    const int64_t first = std::clamp<int64_t>(lo, 0, from - 1);
    const int64_t last = std::clamp<int64_t>(hi, 0, from - 1);
    merged.assign(size_t(last - first + 1), 0.0);
    double sum = 0;
    for (int64_t i = lo; i <= hi; ++i) {
      const double weight = 1.0 - std::fabs(double(i) + 0.5 - centre) / radius;
      if (weight <= 0) continue;
      merged[size_t(std::clamp<int64_t>(i, first, last) - first)] += weight;
      sum += weight;
    }
    taps.first.push_back(uint32_t(first));
    taps.start.push_back(uint32_t(taps.weights.size()));
    uint32_t fixed_sum = 0;
    size_t heaviest = taps.fixed.size();
    for (double weight : merged) {
      const double share = sum > 0 ? weight / sum : 0.0;
      taps.weights.push_back(float(share));
      taps.fixed.push_back(uint32_t(std::lround(share * 65536.0)));
      fixed_sum += taps.fixed.back();
      if (taps.fixed.back() > taps.fixed[heaviest]) heaviest = taps.fixed.size() - 1;
    }
    if (sum > 0) taps.fixed[heaviest] += 65536 - fixed_sum;  // what the rounding took or gave
  }
  taps.start.push_back(uint32_t(taps.weights.size()));
  return taps;
}

}  // namespace

std::vector<uint8_t> thumbnail(const RgbaImage& image, const std::vector<platform::Bounds>& grey) {
  constexpr uint32_t kW = kThumbnailWidth, kH = kThumbnailHeight;
  std::vector<uint8_t> out(size_t(kW) * kH, 0);
  if (image.width == 0 || image.height == 0) return out;
  // Grey first, then scale, one row at a time straight from the capture: both steps are linear,
  // and no full-size grey copy is made. Each input row is grey and shrunk across once; the rows
  // are then weighed down.
  const Taps across = triangle_taps(image.width, kW);
  const Taps down = triangle_taps(image.height, kH);
  std::vector<uint32_t> line(image.width);
  std::vector<float> shrunk(size_t(image.height) * kW);
  constexpr uint32_t kR = 13933, kG = 46871, kB = 4732;  // Rec. 709, 16 fractional bits
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.pixels.data() + size_t(y) * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x, src += 4) {
      line[x] = (kR * src[0] + kG * src[1] + kB * src[2] + 32768) >> 16;
    }
    for (const platform::Bounds& rect : grey) {
      if (y < uint32_t(rect.y) || y >= uint32_t(rect.y) + rect.h) continue;
      std::fill_n(line.data() + rect.x, rect.w, 128u);
    }
    float* row = shrunk.data() + size_t(y) * kW;
    for (uint32_t o = 0; o < kW; ++o) {
      // In integers, whose sum the compiler may take in any order (several at once).
      const uint32_t* in = line.data() + across.first[o];
      const uint32_t* weight = across.fixed.data() + across.start[o];
      const uint32_t count = across.start[o + 1] - across.start[o];
      uint32_t sum = 0;  // at most 255 × 65536
      for (uint32_t k = 0; k < count; ++k) sum += weight[k] * in[k];
      row[o] = float(sum) * (1.0f / 65536.0f);
    }
  }
  for (uint32_t o = 0; o < kH; ++o) {
    float sums[kW] = {};
    for (uint32_t k = down.start[o]; k < down.start[o + 1]; ++k) {
      const float weight = down.weights[k];
      const float* row = shrunk.data() + size_t(down.first[o] + k - down.start[o]) * kW;
      for (uint32_t x = 0; x < kW; ++x) sums[x] += weight * row[x];
    }
    for (uint32_t x = 0; x < kW; ++x) {
      out[size_t(o) * kW + x] = uint8_t(std::clamp(std::lround(sums[x]), 0L, 255L));
    }
  }
  return out;
}

std::optional<GreyImage> decode_grey(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    png.format = PNG_FORMAT_GRAY;
    GreyImage out{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
    if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
      png_image_free(&png);
      return std::nullopt;
    }
    return out;
  }
  struct Destroy {
    void operator()(void* handle) const { tjDestroy(handle); }
  };
  std::unique_ptr<void, Destroy> decoder(tjInitDecompress());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (!decoder || bytes.empty() ||
      tjDecompressHeader3(decoder.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  GreyImage out{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * height)};
  if (tjDecompress2(decoder.get(), bytes.data(), bytes.size(), out.pixels.data(), width, 0, height,
                    TJPF_GRAY, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tolvy::capture
