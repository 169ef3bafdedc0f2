// Steps 5 and 6: the jobs read on one engine, and their lines placed in the strips they lie in
// (internal/jobs.h).
#include <cmath>
#include <limits>

#include "recognition/internal/jobs.h"

namespace tolvy::recognition {

namespace {

// The strip whose rows hold a line read at row `y` of the recognition image.
size_t strip_at(const PartReading& part, double y) {
  for (size_t i = 0; i + 1 < part.cuts.size(); ++i) {
    if (y < double(part.cuts[i + 1])) return i;
  }
  return part.strips.size() - 1;
}

}  // namespace

void read_jobs(std::vector<Job>& jobs, WordsRead& words_read) {
  for (Job& job : jobs) {
    job.lines = recognise_block(job.image, job.mode, first_language(words_read));
    job.image = {};  // its pixels are not needed any more
    count_words(job.lines, words_read);
  }
}

std::vector<RecognisedLine> placed(Job& job) {
  std::vector<RecognisedLine> out;
  for (RecognisedLine& line : job.lines) {
    for (RecognisedWord& word : line.words) {
      word.x += job.left;
      word.y = job.top + word.y / job.scale;
      word.h /= job.scale;
    }
    out.push_back(std::move(line));
  }
  return out;
}

void place_lines(std::vector<Job>& jobs, std::vector<PartReading>& parts) {
  for (Job& job : jobs) {
    PartReading& part = parts[job.part];
    if (job.strip != kAnyStrip) {
      for (RecognisedLine& line : placed(job)) part.lines[job.strip].push_back(std::move(line));
      continue;
    }
    for (RecognisedLine& line : placed(job)) {
      double top = std::numeric_limits<double>::max(), bottom = 0;
      for (const RecognisedWord& word : line.words) {
        top = std::fmin(top, word.y);
        bottom = std::fmax(bottom, word.y + word.h);
      }
      const double middle = bottom >= top ? (top + bottom) / 2 : 0;
      part.lines[strip_at(part, middle)].push_back(std::move(line));
    }
  }
}

}  // namespace tolvy::recognition
