// Steps 3 to 6 of reading regions: the parts cut into jobs for the engine, the jobs read, and the
// lines read placed in their strips. In: the prepared parts. Out: jobs, each an image with where
// it lies in its part; after reading, each strip's lines (their words' rows in pixels of the
// recognition image).
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "recognition/internal/parts.h"
#include "recognition/internal/rules.h"
#include "recognition/internal/strip_ink.h"
#include "recognition/ocr.h"

namespace tolvy::recognition {

// The ground set round a line read alone, as a share of its height.
inline constexpr double kLineMargin = 0.7;

// One piece of work for an engine: a band of the prepared rows of a part, in reading order, or
// one strip of it alone.
inline constexpr size_t kAnyStrip = std::numeric_limits<size_t>::max();
struct Job {
  GreyImage image;
  PageMode mode = PageMode::kColumn;
  size_t part = 0;           // which part it was cut from
  double top = 0;            // the recognition image's row of its first row
  double scale = 1;          // its rows per row of the recognition image
  double left = 0;           // columns of the part, scaled as it is, left of its first column
  size_t strip = kAnyStrip;  // the one strip it holds, read alone
  // Or one word of that strip's lines read again alone (or several side by side): which line,
  // which word, how many.
  size_t line = 0;
  size_t word = kAnyStrip;
  size_t words = 1;
  bool redrawn = false;  // a strip alone whose underscores were drawn anew, changing its pixels
  std::vector<RecognisedLine> lines;
};

// How a strip is read alone, as one line of text: its rows and columns per pixel of the
// recognition image, and the margin of the ground's shade set round it, as a share of its height.
struct LineReading {
  double rows = 1;
  double columns = 1;
  double margin = 1.0 / 3;
};

// Columns [first, last) of a strip (of the part's rectangle) read alone, in a margin of the
// ground's shade, its underscores drawn anew, inverted as the part is and scaled as asked.
Job line_job(const PartReading& part, size_t index, size_t strip, size_t first, size_t last,
             const std::vector<Underscores>& runs, const LineReading& reading);

// A strip read alone: its ink's columns.
Job line_job(const PartReading& part, size_t index, size_t strip, const std::vector<uint8_t>& ink,
             const std::vector<Underscores>& runs, const LineReading& reading);

// Step 3. How each strip not remembered is read (alone, with the page, at the second scale), and
// the jobs of those read alone, in the order of the strips.
std::vector<Job> alone_jobs(PartReading& part, size_t index);

// Step 4. Each run of the other strips, read at one scale, as one piece: a tall one in bands side
// by side, cut on rows without text, and each band cut to the columns that hold text.
std::vector<Job> piece_jobs(PartReading& part, size_t index);

// Steps 3 and 4 for one part: its strips read alone, then its pieces.
std::vector<Job> part_jobs(PartReading& part, size_t index);

// Step 5. Reads the jobs one after another on one engine, on the calling thread. The recorder reads
// in the background at an interval of seconds: engines side by side would have it done sooner, at
// a fifth more processor time (each core runs slower beside the others) and an engine's memory
// for each. With several languages, each job is read first in the language most words have been
// read in so far.
void read_jobs(std::vector<Job>& jobs, WordsRead& words_read);

// A job's lines with their words' rows in pixels of the recognition image.
std::vector<RecognisedLine> placed(Job& job);

// Step 6. Each line read goes to the strip its middle lies in, in the order the engine gave them.
void place_lines(std::vector<Job>& jobs, std::vector<PartReading>& parts);

}  // namespace tolvy::recognition
