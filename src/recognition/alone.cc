// Step 3: how each strip is read, and the jobs of the strips read alone, one line each
// (internal/jobs.h).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recognition/internal/jobs.h"

namespace tolvy::recognition {

using capture::commonest_shade;
using capture::in_margin;

namespace {

// A strip whose commonest shade is further than this from its part's lies on a ground of its own.
constexpr int kOtherGround = 24;

// The rectangle cut out of the image in a margin of its ground's shade, its underscores drawn
// anew for the network. A terminal's is a faint stroke a pixel high, often missed: its pixels (of
// more than half the strongest ink's contrast) are given the strongest ink's shade. Where a run
// holds several, a column of the ground parts their cells, since one stroke reads as one
// underscore. Runs lie in the rectangle's lowest quarter; `first` is its column in the part.
GreyImage line_image(const GreyImage& image, const Bounds& rect, uint32_t margin, size_t first,
                     const std::vector<Underscores>& runs, bool& redrawn) {
  GreyImage out = in_margin(image, rect, margin);
  const uint8_t ground = commonest_shade(image, rect);
  uint8_t strongest = ground;
  for (uint8_t shade : out.pixels) {
    if (std::abs(int(shade) - ground) > std::abs(int(strongest) - ground)) strongest = shade;
  }
  auto pixel = [&](uint32_t x, uint32_t y) -> uint8_t& {
    return out.pixels[size_t(margin + y) * out.width + margin + x];
  };
  const uint32_t low = rect.h - rect.h / 4;
  for (const Underscores& run : runs) {
    for (uint32_t x = uint32_t(std::max<size_t>(run.first, first)); x < run.first + run.width;
         ++x) {
      if (x - first >= rect.w) break;
      for (uint32_t y = low; y < rect.h; ++y) {
        uint8_t& shade = pixel(uint32_t(x - first), y);
        if (std::abs(int(shade) - ground) * 2 > std::abs(int(strongest) - ground)) {
          redrawn = redrawn || shade != strongest;
          shade = strongest;
        }
      }
    }
    // A run's ink is marked from the column before its stroke's first.
    for (uint32_t k = 1; k < run.count; ++k) {
      const double border = double(run.first) + 1 + double(run.width - 1) * k / run.count;
      const int64_t x = int64_t(border) - int64_t(first);
      if (x < 0 || x >= int64_t(rect.w)) continue;
      for (uint32_t y = low; y < rect.h; ++y) {
        redrawn = redrawn || pixel(uint32_t(x), y) != ground;
        pixel(uint32_t(x), y) = ground;
      }
    }
  }
  return out;
}

}  // namespace

Job line_job(const PartReading& part, size_t index, size_t strip, size_t first, size_t last,
             const std::vector<Underscores>& runs, const LineReading& reading) {
  const Strip& rows = part.strips[strip];
  Job job;
  job.mode = PageMode::kLine;
  job.part = index;
  job.strip = strip;
  job.scale = reading.rows;
  if (first >= last) return job;
  const Bounds crop{part.rect.x + int32_t(first), int32_t(rows.top), uint32_t(last - first),
                    rows.bottom - rows.top};
  const uint32_t margin = std::max<uint32_t>(2, uint32_t(crop.h * reading.margin + 1e-6));
  const GreyImage line = line_image(*part.source, crop, margin, first, runs, job.redrawn);
  job.image = prepared_image(line, Bounds{0, 0, line.width, line.height}, part.preparation.invert,
                             uint32_t(std::lround(line.width * reading.columns)),
                             uint32_t(std::lround(line.height * reading.rows)));
  job.top = double(crop.y) - double(margin);
  job.left = (double(first) - double(margin)) * reading.columns;
  return job;
}

Job line_job(const PartReading& part, size_t index, size_t strip, const std::vector<uint8_t>& ink,
             const std::vector<Underscores>& runs, const LineReading& reading) {
  const auto [first, end] = inked_span(ink);
  return line_job(part, index, strip, first, end, runs, reading);
}

std::vector<Job> alone_jobs(PartReading& part, size_t index) {
  const Preparation& preparation = part.preparation;
  const uint32_t typical = middle_height(part.strips);
  const bool light_lines = preparation.by_line && !preparation.invert;
  const bool first_glance = preparation.second_scale > 0 && !preparation.invert;
  const int ground = light_lines || first_glance ? commonest_shade(*part.source, part.rect) : 0;
  std::vector<Job> jobs;
  for (size_t i = 0; i < part.strips.size(); ++i) {
    if (part.ways[i] == StripWay::kRemembered) continue;
    const Strip& strip = part.strips[i];
    const Bounds rows{part.rect.x, int32_t(strip.top), part.rect.w, strip.bottom - strip.top};
    StripFacts facts{false,
                     preparation.by_line,
                     !preparation.invert,
                     preparation.second_scale > 0,
                     strip.bottom - strip.top,
                     typical,
                     false};
    facts.own_ground = (light_lines || first_glance) &&
                       std::abs(commonest_shade(*part.source, rows) - ground) > kOtherGround;
    part.ways[i] = strip_way(facts);
    if (part.ways[i] != StripWay::kAlone) continue;
    Job job = line_job(part, index, i, strip_ink(part, i), {},
                       LineReading{preparation.line_rows, preparation.line_columns, kLineMargin});
    if (job.image.pixels.empty()) {
      part.ways[i] = StripWay::kWithPage;
      continue;
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace tolvy::recognition
