// Steps 7 and 8: the readings in doubt read again, and the reading kept of each
// (internal/doubts.h).
#include "recognition/internal/doubts.h"

#include <cmath>
#include <string>

#include "recognition/internal/strip_ink.h"

namespace tolvy::recognition {

SecondReadings find_doubts(std::vector<PartReading>& parts) {
  SecondReadings out;
  for (size_t p = 0; p < parts.size(); ++p) {
    PartReading& part = parts[p];
    const Preparation& preparation = part.preparation;
    if (preparation.mode != PageMode::kColumn && preparation.second_scale == 0) continue;
    const double second =
        preparation.second_scale > 0 ? preparation.second_scale : preparation.scale;
    for (size_t i = 0; i < part.strips.size(); ++i) {
      const StripWay way = part.ways[i];
      if (way == StripWay::kRemembered || part.lines[i].empty()) continue;
      const std::vector<uint8_t>& ink = strip_ink(part, i);
      const double cell = cell_width(part, i);
      const std::vector<Underscores> runs = underscore_runs(part, i, ink, cell);
      const double columns = way == StripWay::kAlone         ? preparation.line_columns
                             : way == StripWay::kSecondScale ? second
                                                             : double(preparation.scale);
      const LineDoubt doubt =
          line_doubt(underscores(part.lines[i]), underscore_strokes(runs),
                     narrow_spaces(part.lines[i], cell, columns), preparation.second_scale > 0);
      if (preparation.mode == PageMode::kColumn && doubt.doubted()) {
        Job job = line_job(part, p, i, ink, runs, LineReading{second, second});
        const bool same_scale = way == StripWay::kAlone && preparation.line_rows == second &&
                                preparation.line_columns == second;
        if (!line_read_again(doubt, same_scale, job.redrawn)) continue;
        if (job.image.pixels.empty()) continue;
        out.jobs.push_back(std::move(job));
        out.doubts.push_back(Doubt{doubt, cell});
        continue;
      }
      if (preparation.second_scale == 0 || way != StripWay::kWithPage) continue;
      const std::vector<std::vector<WordSpan>> spans =
          word_spans(part.lines[i], ink, columns, part.strips[i].bottom - part.strips[i].top);
      for (size_t l = 0; l < part.lines[i].size(); ++l) {
        const std::vector<RecognisedWord>& words = part.lines[i][l].words;
        for (size_t w = 0; w < words.size(); ++w) {
          const WordSpan& span = spans[l][w];
          if (!word_doubted(words[w].confidence, span.widened, span.overhang,
                            holds_a_space(ink, span.first, span.end, cell))) {
            continue;
          }
          Job job = line_job(part, p, i, span.first, span.end, {},
                             LineReading{second, second, kLineMargin});
          if (job.image.pixels.empty()) continue;
          job.line = l;
          job.word = w;
          out.jobs.push_back(std::move(job));
          out.doubts.push_back(Doubt{{}, cell, span.widened || span.overhang});
        }
      }
    }
  }
  return out;
}

void choose_readings(SecondReadings& again, std::vector<PartReading>& parts) {
  for (size_t k = 0; k < again.jobs.size(); ++k) {
    Job& job = again.jobs[k];
    const Doubt& doubt = again.doubts[k];
    std::vector<RecognisedLine>& lines = parts[job.part].lines[job.strip];
    std::vector<RecognisedLine> alone = placed(job);
    if (job.word != kAnyStrip) {
      std::string text;
      double sure = 100;
      for (const RecognisedLine& line : alone) {
        text += (text.empty() ? "" : " ") + line.text;
        for (const RecognisedWord& word : line.words) sure = std::fmin(sure, word.confidence);
      }
      RecognisedLine& line = lines[job.line];
      if (!word_reading_wins(text, sure, line.words[job.word].confidence, doubt.widened)) continue;
      line.words[job.word].text = std::move(text);
      rejoin(line);
      continue;
    }
    if (line_reading_wins(doubt.line, underscores(lines), underscores(alone),
                          narrow_spaces(alone, doubt.cell, job.scale))) {
      lines = std::move(alone);
    }
  }
}

}  // namespace tolvy::recognition
