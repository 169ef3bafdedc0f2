// Steps 7 and 8 of reading regions: the readings in doubt read again, and of each the reading
// kept. In: the parts with the lines first read. Out: the jobs of the second readings, and then
// the parts' lines with the readings the rules keep.
#pragma once

#include <vector>

#include "recognition/internal/jobs.h"
#include "recognition/internal/parts.h"
#include "recognition/internal/rules.h"

namespace tolvy::recognition {

// A reading in doubt, read again as a job of its own.
struct Doubt {
  LineDoubt line;        // a whole strip's; none for a word
  double cell = 0;       // the strip's character cell, where its font is monospace
  bool widened = false;  // a word read again with ink the first reading left out of it
};
struct SecondReadings {
  std::vector<Job> jobs;
  std::vector<Doubt> doubts;  // of each job
};

// Step 7. The strips of a window's text whose reading is in doubt, read again alone as one line;
// in a part read at its own size first, the words in doubt, read again alone with the ink beside
// them. Both are read at the part's second scale where it has one.
SecondReadings find_doubts(std::vector<PartReading>& parts);

// Step 8. Of each reading in doubt and its second reading, the one the rules keep.
void choose_readings(SecondReadings& again, std::vector<PartReading>& parts);

}  // namespace tolvy::recognition
