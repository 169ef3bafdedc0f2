#include "recognition/internal/rules.h"

#include <algorithm>

namespace tolvy::recognition {

StripWay strip_way(const StripFacts& strip) {
  if (strip.known) return StripWay::kRemembered;
  if (strip.first_glance && strip.light_ground && strip.own_ground) return StripWay::kSecondScale;
  if (!strip.by_line) return StripWay::kWithPage;
  if (strip.height * 2 > strip.typical * 3 || strip.height * 3 < strip.typical * 2) {
    return StripWay::kWithPage;
  }
  if (strip.light_ground && strip.own_ground) return StripWay::kWithPage;
  return StripWay::kAlone;
}

LineDoubt line_doubt(uint32_t underscores_read, uint32_t underscores_seen, uint32_t narrow,
                     bool first_glance) {
  return LineDoubt{underscores_read < underscores_seen ? underscores_seen : 0,
                   first_glance ? 0 : narrow};
}

bool line_read_again(const LineDoubt& doubt, bool same_scale, bool redrawn) {
  return doubt.doubted() && (!same_scale || redrawn);
}

bool joined_reading_wins(uint32_t first_underscores, uint32_t again_underscores, size_t first_words,
                         size_t again_words) {
  return again_words > 0 && again_underscores > first_underscores && again_words <= first_words;
}

bool word_doubted(double confidence, bool widened, bool overhang, bool spans_a_space) {
  return widened || overhang || confidence < kDoubtedWord || spans_a_space;
}

bool word_reading_wins(const std::string& again, double sure, double first_sure, bool widened) {
  return !again.empty() && (widened || sure > first_sure);
}

bool line_reading_wins(const LineDoubt& doubt, uint32_t first_underscores,
                       uint32_t again_underscores, uint32_t again_narrow) {
  if (doubt.strokes > 0) {
    return again_underscores > first_underscores &&
           (again_underscores <= doubt.strokes ||
            again_underscores - doubt.strokes < doubt.strokes - first_underscores);
  }
  return again_narrow < doubt.narrow;
}

std::string first_language(const WordsRead& words_read) {
  std::string first;
  size_t most = 0;
  for (const auto& [language, words] : words_read) {
    if (words > most) {
      most = words;
      first = language;
    }
  }
  return first;
}

void count_words(const std::vector<RecognisedLine>& lines, WordsRead& words_read) {
  for (const RecognisedLine& line : lines) {
    if (line.language.empty()) continue;
    auto known = std::find_if(words_read.begin(), words_read.end(),
                              [&](const auto& seen) { return seen.first == line.language; });
    if (known == words_read.end()) known = words_read.insert(words_read.end(), {line.language, 0});
    known->second += line.words.size();
  }
}

}  // namespace tolvy::recognition
