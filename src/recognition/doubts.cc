// Steps 7 and 8: the readings in doubt read again, and the reading kept of each
// (internal/doubts.h).
#include "recognition/internal/doubts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "recognition/internal/strip_ink.h"

namespace tolvy::recognition {

namespace {

// The jobs that read again, together, the words of a strip read alone either side of each
// underscore run seen where the reading has a gap between words; runs of such words side by side
// make one job. Words' columns are in pixels of the image read, `columns` to a column of the
// part's.
std::vector<Job> joined_jobs(const PartReading& part, size_t index, size_t strip,
                             const std::vector<Underscores>& runs, double columns) {
  std::vector<Job> jobs;
  const Preparation& preparation = part.preparation;
  for (size_t l = 0; l < part.lines[strip].size(); ++l) {
    const std::vector<RecognisedWord>& words = part.lines[strip][l].words;
    std::vector<bool> gap(words.size(), false);  // an underscore seen after word j
    for (const Underscores& run : runs) {
      const double middle = run.first + run.width / 2.0;
      for (size_t j = 0; j + 1 < words.size(); ++j) {
        const double end = (words[j].x + words[j].w) / columns;
        if (end <= middle && middle < words[j + 1].x / columns) gap[j] = true;
      }
    }
    for (size_t j = 0; j + 1 < words.size();) {
      if (!gap[j]) {
        ++j;
        continue;
      }
      size_t last = j + 1;
      while (last + 1 < words.size() && gap[last]) ++last;
      const size_t first = size_t(std::max(0.0, std::floor(words[j].x / columns)));
      const size_t end = std::min<size_t>(
          part.rect.w, size_t(std::ceil((words[last].x + words[last].w) / columns)));
      Job job = line_job(part, index, strip, first, end, runs,
                         LineReading{preparation.line_rows, preparation.line_columns, kLineMargin});
      if (!job.image.pixels.empty()) {
        job.line = l;
        job.word = j;
        job.words = last - j + 1;
        jobs.push_back(std::move(job));
      }
      j = last + 1;
    }
  }
  return jobs;
}

}  // namespace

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
        if (!line_read_again(doubt, same_scale, job.redrawn)) {
          // The same pixels would read alike: where the reading has a space for an underscore
          // seen, the words either side of it are read again together.
          for (Job& joined : joined_jobs(part, p, i, runs, columns)) {
            out.jobs.push_back(std::move(joined));
            out.doubts.push_back(Doubt{{}, cell, false});
          }
          continue;
        }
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
  // Last first: words read again together become one, and those before them keep their places.
  for (size_t k = again.jobs.size(); k-- > 0;) {
    Job& job = again.jobs[k];
    const Doubt& doubt = again.doubts[k];
    std::vector<RecognisedLine>& lines = parts[job.part].lines[job.strip];
    std::vector<RecognisedLine> alone = placed(job);
    if (job.word != kAnyStrip) {
      std::string text;
      double sure = 100;
      size_t count = 0;
      for (const RecognisedLine& line : alone) {
        text += (text.empty() ? "" : " ") + line.text;
        count += line.words.size();
        for (const RecognisedWord& word : line.words) sure = std::fmin(sure, word.confidence);
      }
      RecognisedLine& line = lines[job.line];
      if (job.words > 1) {
        const auto from = line.words.begin() + ptrdiff_t(job.word);
        const auto to = from + ptrdiff_t(job.words);
        uint32_t first = 0;
        for (auto w = from; w != to; ++w) {
          first += uint32_t(std::count(w->text.begin(), w->text.end(), '_'));
        }
        if (!joined_reading_wins(first, underscores(alone), job.words, count)) continue;
        from->w = (to - 1)->x + (to - 1)->w - from->x;
        from->text = std::move(text);
        from->confidence = sure;
        line.words.erase(from + 1, to);
        rejoin(line);
        continue;
      }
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
