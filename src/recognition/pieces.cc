// Step 4: the runs of strips read with the page, cut into bands and to the columns that hold
// text (internal/jobs.h).
#include <algorithm>

#include "recognition/internal/jobs.h"

namespace tolvy::recognition {

namespace {

// A tall run of strips is read in bands cut on rows without text, at least kMinBandHeight rows
// each and at most this many: one engine then holds a band's buffers at a time, not a whole
// display's at twice its size, and the same pixels are cut (and read) alike on every machine.
constexpr uint32_t kMaxBands = 12;

GreyImage piece_of(const GreyImage& image, const Band& band, uint32_t left, uint32_t width) {
  GreyImage out{width, band.height, std::vector<uint8_t>(size_t(width) * band.height)};
  for (uint32_t y = 0; y < band.height; ++y) {
    const uint8_t* from = image.pixels.data() + size_t(band.top + y) * image.width + left;
    std::copy(from, from + width, out.pixels.begin() + ptrdiff_t(size_t(y) * width));
  }
  return out;
}

}  // namespace

std::vector<Job> piece_jobs(PartReading& part, size_t index) {
  const Bounds& rect = part.rect;
  const uint32_t typical = middle_height(part.strips);
  const size_t count = part.strips.size();
  auto in_piece = [&](size_t i) {
    return part.ways[i] == StripWay::kWithPage || part.ways[i] == StripWay::kSecondScale;
  };
  std::vector<Job> jobs;
  for (size_t first = 0; first < count;) {
    if (!in_piece(first)) {
      ++first;
      continue;
    }
    size_t last = first;
    while (last + 1 < count && part.ways[last + 1] == part.ways[first]) ++last;
    Preparation piece = part.preparation;
    if (part.ways[first] == StripWay::kSecondScale) {
      piece.scale = piece.second_scale;
      piece.second_scale = 0;
    }
    // Rows above its first strip and below its last, but for a line's height of ground, are left
    // out (as columns are below).
    const uint32_t top = std::max(
        part.cuts[first], part.strips[first].top - std::min(part.strips[first].top, typical));
    const uint32_t bottom = std::min(part.cuts[last + 1], part.strips[last].bottom + typical);
    GreyImage prepared =
        prepared_image(*part.source, Bounds{rect.x, int32_t(top), rect.w, bottom - top}, piece);
    uint32_t bands = std::min(kMaxBands, prepared.height / kMinBandHeight);
    std::vector<Band> cut =
        bands > 1 ? split_bands(prepared, bands) : std::vector<Band>{Band{0, prepared.height}};
    std::vector<std::pair<size_t, size_t>> inked;  // of each strip
    for (size_t j = first; j <= last; ++j) inked.push_back(inked_span(strip_ink(part, j)));
    for (const Band& band : cut) {
      // A band that crosses no strip holds no text (the engine would look for some). Columns
      // where none of the strips it crosses has ink, but for a line's height of ground beside
      // their text, are left out: the engine's analysis of a page takes time for every pixel.
      const double from = double(top) + double(band.top) / piece.scale;
      const double to = from + double(band.height) / piece.scale;
      bool text = false;
      size_t left = rect.w, right = 0;
      for (size_t j = first; j <= last; ++j) {
        if (double(part.strips[j].bottom) <= from || double(part.strips[j].top) >= to) continue;
        text = true;
        if (inked[j - first].first >= inked[j - first].second) continue;
        left = std::min(left, inked[j - first].first);
        right = std::max(right, inked[j - first].second);
      }
      if (!text) continue;
      if (left < right) {
        left = left > typical ? left - typical : 0;
        right = std::min<size_t>(rect.w, right + typical);
      } else {
        left = 0;
        right = rect.w;
      }
      const uint32_t x = uint32_t(left) * piece.scale;
      const uint32_t width = std::min(prepared.width, uint32_t(right) * piece.scale) - x;
      jobs.push_back(Job{x == 0 && width == prepared.width && cut.size() == 1
                             ? std::move(prepared)
                             : piece_of(prepared, band, x, width),
                         piece.mode, index, from, double(piece.scale), double(x)});
    }
    first = last + 1;
  }
  return jobs;
}

std::vector<Job> part_jobs(PartReading& part, size_t index) {
  std::vector<Job> jobs = alone_jobs(part, index);
  for (Job& job : piece_jobs(part, index)) jobs.push_back(std::move(job));
  return jobs;
}

}  // namespace tolvy::recognition
