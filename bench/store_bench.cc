// Memory-store benchmark: builds stores of synthetic OCR-like frames and prints one table of
// insert rate, search and range latencies, bytes per frame on disk and peak RSS.
//
//   store_bench [frames ...]     default: 100000 1000000
//   TOLVY_BENCH_DIR=...          where the stores are built (default: the temporary folder)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/run_app.h"
#include "store/memory_store.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A vocabulary of made-up words whose use follows Zipf's law, as words on screens do.
class Vocabulary {
 public:
  explicit Vocabulary(size_t size) {
    const char* syllables[] = {"ka",  "to", "ri",  "mel", "sa",  "vo", "ne", "lu",  "dor", "fi",
                               "gra", "pe", "sko", "tha", "bri", "um", "ex", "qua", "zen", "ol"};
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < size; ++i) {
      std::string word;
      size_t parts = 1 + (i % 4) + (i > 1000 ? 1 : 0);
      for (size_t p = 0; p < parts; ++p) word += syllables[rng() % 20];
      word += std::to_string(i % 97);  // keeps words distinct
      words_.push_back(word);
    }
    double sum = 0;
    for (size_t rank = 1; rank <= size; ++rank) {
      sum += 1.0 / std::pow(static_cast<double>(rank), 1.07);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  const std::string& pick(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t i = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }
  const std::string& at_rank(size_t rank) const { return words_[rank]; }
  size_t size() const { return words_.size(); }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

struct Frame {
  std::string app, title, text;
};

Frame make_frame(const Vocabulary& vocab, std::mt19937_64& rng) {
  static const char* apps[] = {"Firefox", "Slack",  "Terminal", "Visual Studio Code",
                               "Outlook", "Excel",  "Word",     "Teams",
                               "Files",   "Spotify"};
  Frame frame;
  frame.app = apps[rng() % 10];
  frame.title = vocab.pick(rng) + " " + vocab.pick(rng) + " - " + frame.app;
  while (frame.text.size() < 1500) {
    frame.text += vocab.pick(rng);
    frame.text += (rng() % 9 == 0) ? '\n' : ' ';
  }
  return frame;
}

// Inserts frames as the recorder does: the row, then its index row, each committed by itself.
class Inserter {
 public:
  explicit Inserter(MemoryStore& store) : store_(store) {
    auto db = store_.lock();
    row_.emplace(db->prepare("INSERT INTO frames(ts,last_seen,app,bundle,title,ztext) VALUES "
                             "(?1,?1,?2,?3,?4,?5)")
                     .value());
    index_.emplace(
        db->prepare("INSERT INTO frames_fts(rowid,text,title,app) VALUES (?1,?2,?3,?4)").value());
  }

  void insert(double ts, const Frame& frame) {
    std::string ztext = compress_text(frame.text);  // outside the lock, as the recorder does
    auto db = store_.lock();
    (void)row_->reset();
    (void)row_->bind(1, ts);
    (void)row_->bind(2, std::string_view(frame.app));
    (void)row_->bind(3, std::string_view("screen-0"));
    (void)row_->bind(4, std::string_view(frame.title));
    (void)row_->bind_blob(5, ztext);
    (void)row_->step();
    (void)index_->reset();
    (void)index_->bind(1, db->last_insert_rowid());
    (void)index_->bind(2, std::string_view(frame.text));
    (void)index_->bind(3, std::string_view(frame.title));
    (void)index_->bind(4, std::string_view(frame.app));
    (void)index_->step();
  }

 private:
  MemoryStore& store_;
  std::optional<sqlite::Statement> row_, index_;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * (values.size() - 1));
  return values[i];
}

template <class F>
std::vector<double> time_runs(int runs, F&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void run(size_t frames, const Vocabulary& vocab, const fs::path& base) {
  fs::path folder = base / ("tolvy-bench-" + std::to_string(frames));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto store = open_memory_store(folder);
  if (!store) {
    std::fprintf(stderr, "cannot open store: %s\n", store.error().c_str());
    return;
  }
  MemoryStore& memory = **store;

  std::mt19937_64 rng(frames);
  const double t0 = 1.7e9;
  double insert_seconds = 0;
  std::optional<Inserter> inserter(memory);
  for (size_t i = 0; i < frames; ++i) {
    Frame frame = make_frame(vocab, rng);
    auto start = Clock::now();
    inserter->insert(t0 + 8.0 * static_cast<double>(i), frame);
    insert_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  inserter.reset();
  {
    auto db = memory.lock();
    (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const double span = 8.0 * static_cast<double>(frames);

  struct Query {
    const char* name;
    std::vector<size_t> ranks;  // vocabulary ranks of the words, drawn per run
  };
  const Query queries[] = {
      {"1 common", {0}},   {"2 common", {1, 3}},       {"3 common", {2, 5, 9}},
      {"1 rare", {20000}}, {"2 rare", {21000, 22000}}, {"3 rare", {23000, 24000, 25000}},
  };
  std::printf("\n%zu frames: insert %.0f frames/s, %.0f bytes/frame on disk\n", frames,
              static_cast<double>(frames) / insert_seconds,
              static_cast<double>(folder_bytes(folder)) / static_cast<double>(frames));
  std::printf("  %-22s %10s %10s %8s\n", "query", "p50 ms", "p99 ms", "rows");
  for (const Query& query : queries) {
    size_t rows = 0;
    auto ms = time_runs(100, [&](int run) {
      std::string text;
      for (size_t rank : query.ranks)
        text += vocab.at_rank(rank + static_cast<size_t>(run % 7)) + " ";
      auto found = memory.search_frames(text, 0, 4e9, std::nullopt, 15);
      rows += found ? found->size() : 0;
    });
    std::printf("  memory_search %-8s %10.2f %10.2f %8.1f\n", query.name, percentile(ms, 0.5),
                percentile(ms, 0.99), static_cast<double>(rows) / 100.0);
  }
  auto range_ms = time_runs(200, [&](int) {
    double since = t0 + std::uniform_real_distribution<double>(0, span)(rng);
    (void)memory.frames_in_range(since, since + 3600, 50);
  });
  std::printf("  %-22s %10.2f %10.2f\n", "memory_range 1 h, 50", percentile(range_ms, 0.5),
              percentile(range_ms, 0.99));
  std::printf("  peak RSS %ld MB\n", peak_rss_mb());
  store->reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tolvy

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const char* dir = std::getenv("TOLVY_BENCH_DIR");
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  tolvy::Vocabulary vocab(50000);
  for (size_t frames : sizes) tolvy::run(frames, vocab, base);
}
