// Memory-store benchmark: builds stores of frames and prints insert rates, search and range
// latencies, bytes per frame on disk and peak RSS.
//
//   store_bench [frames ...]     default: 100000 1000000
//   store_bench import [frames]  one sync burst of `frames` (default 100000) in one call into an
//                                empty store: frames/s, processor time and memory
//   store_bench hostile [frames] only the hostile queries (below), on stores of `frames`
//                                (default 1000000): with TOLVY_BENCH_KEEP=1 the stores are kept
//   store_bench mix [frames]     only the realistic mix from a fresh open, on kept stores of
//                                `frames` (default 1000000), TOLVY_BENCH_ROUNDS times (default 4)
//   TOLVY_BENCH_DIR=...          where the stores are built (default: the temporary folder)
//   TOLVY_BENCH_KEEP=1           keep the stores, and reuse one of the same size when present
//   TOLVY_BENCH_CORPUS=...       only this corpus: synthetic or manual
//
// Two corpora: made-up words whose use follows Zipf's law, and slices of the system's manual
// pages. On the second, the realistic query mix draws one to three words from the same text by
// their frequency.
//
// Hostile queries, such as a model's tool call or a pasted page could send (10,000 words, 1 MB
// of one word, as many different common words or two-letter prefixes as a search may hold), are
// timed with the longest wait of another memory command for the store lock meanwhile.
//
// Searches are timed cold (a store just opened, whose first search has copied what it keeps in
// memory: the phrase was never searched) and warm (the same phrases again, with frames added in
// between as the recorder adds them).
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/memory_store.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Words drawn by a cumulative weight table.
class Vocabulary {
 public:
  Vocabulary() = default;
  // Made-up words whose use follows Zipf's law, as words on screens do.
  static Vocabulary zipf(size_t size) {
    Vocabulary v;
    const char* syllables[] = {"ka",  "to", "ri",  "mel", "sa",  "vo", "ne", "lu",  "dor", "fi",
                               "gra", "pe", "sko", "tha", "bri", "um", "ex", "qua", "zen", "ol"};
    std::mt19937_64 rng(7);
    std::vector<double> weights;
    for (size_t i = 0; i < size; ++i) {
      std::string word;
      size_t parts = 1 + (i % 4) + (i > 1000 ? 1 : 0);
      for (size_t p = 0; p < parts; ++p) word += syllables[rng() % 20];
      word += std::to_string(i % 97);  // keeps words distinct
      v.words_.push_back(word);
      weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.07));
    }
    v.set_weights(weights);
    return v;
  }
  // The words of a text (two characters or more) by how often they occur, most frequent first.
  static Vocabulary of_text(const std::string& text) {
    std::map<std::string, size_t> counts;
    std::string word;
    for (char c : text + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += c;
      } else {
        if (word.size() >= 2) ++counts[word];
        word.clear();
      }
    }
    std::vector<std::pair<size_t, std::string>> sorted;
    for (auto& [w, n] : counts) sorted.emplace_back(n, w);
    std::sort(sorted.rbegin(), sorted.rend());
    Vocabulary v;
    std::vector<double> weights;
    for (auto& [n, w] : sorted) {
      v.words_.push_back(w);
      weights.push_back(static_cast<double>(n));
    }
    v.set_weights(weights);
    return v;
  }

  const std::string& pick(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t i = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }
  const std::string& at_rank(size_t rank) const { return words_[std::min(rank, size() - 1)]; }
  size_t size() const { return words_.size(); }

 private:
  void set_weights(const std::vector<double>& weights) {
    double sum = 0;
    for (double w : weights) cdf_.push_back(sum += w);
    for (double& c : cdf_) c /= sum;
  }
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// Running text of the manual pages, roff requests and escapes left out; empty when none are
// installed.
std::string manual_text(size_t max_bytes) {
  std::string text;
  std::error_code error;
  for (const char* section :
       {"/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man8"}) {
    for (fs::directory_iterator it(section, error), end; !error && it != end; it.increment(error)) {
      if (text.size() >= max_bytes) return text;
      gzFile file = gzopen(it->path().c_str(), "rb");
      if (file == nullptr) continue;
      char line[4096];
      while (gzgets(file, line, sizeof line) != nullptr) {
        std::string_view view(line);
        if (view.empty() || view[0] == '.' || view[0] == '\'') continue;
        for (size_t i = 0; i < view.size(); ++i) {
          if (view[i] == '\\' && i + 1 < view.size()) {
            i += view[i + 1] == 'f' || view[i + 1] == '(' ? 2 : 1;
            continue;
          }
          text += view[i];
        }
      }
      gzclose(file);
    }
  }
  return text;
}

struct Frame {
  std::string app, title, text;
};

const char* const kApps[] = {"Firefox", "Slack",  "Terminal", "Visual Studio Code",
                             "Outlook", "Excel",  "Word",     "Teams",
                             "Files",   "Spotify"};

// Frames of about 1,500 characters: drawn word by word, or sliced from a running text.
class Corpus {
 public:
  Corpus(Vocabulary vocab, std::string text) : vocab_(std::move(vocab)), text_(std::move(text)) {}
  const Vocabulary& vocab() const { return vocab_; }

  Frame make(std::mt19937_64& rng) const {
    Frame frame;
    frame.app = kApps[rng() % 10];
    frame.title = vocab_.pick(rng) + " " + vocab_.pick(rng) + " - " + frame.app;
    if (text_.empty()) {
      while (frame.text.size() < 1500) {
        frame.text += vocab_.pick(rng);
        frame.text += (rng() % 9 == 0) ? '\n' : ' ';
      }
    } else {
      size_t at = rng() % (text_.size() - 1600);
      while (at < text_.size() && text_[at] != ' ') ++at;
      frame.text = text_.substr(at + 1, 1500);
    }
    return frame;
  }

 private:
  Vocabulary vocab_;
  std::string text_;
};

// Inserts frames as the recorder does: one transaction a frame.
void insert_as_recorder(store::MemoryStore& store, double ts, const Frame& frame) {
  (void)store.insert_frame(store::NewFrame{ts, frame.app, "screen-0", frame.title, frame.text});
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * (values.size() - 1));
  return values[i];
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Processor time of the runs, beside their wall time: the machine may be shared.
std::vector<double> cpu_ms;

template <class F>
std::vector<double> time_runs(int runs, F&& fn) {
  std::vector<double> ms;
  cpu_ms.clear();
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    fn(i);
    cpu_ms.push_back(thread_cpu_ms() - cpu);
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

// The resident memory now, from /proc.
long rss_mb() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%*ld %ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The items of a sync burst: `frames` frames eight seconds apart, keyed by `seed`.
std::vector<store::SyncFrame> sync_items(const Corpus& corpus, size_t first, size_t frames,
                                         uint64_t seed, std::mt19937_64& rng) {
  const double t0 = 1.7e9;
  std::vector<store::SyncFrame> items;
  items.reserve(frames);
  for (size_t i = 0; i < frames; ++i) {
    Frame frame = corpus.make(rng);
    double ts = t0 + 8.0 * static_cast<double>(first + i);
    items.push_back(store::SyncFrame{"k" + std::to_string(seed) + "-" + std::to_string(first + i),
                                     0, ts, ts, std::move(frame.app), std::move(frame.title),
                                     std::move(frame.text)});
  }
  return items;
}

std::string load_average() {
  char text[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", text) != 1) std::snprintf(text, sizeof text, "?");
    std::fclose(f);
  }
  return text;
}

int64_t frame_count(store::MemoryStore& store) { return store.stats().first; }

// Moves the log's pages into the file, so that its size is what stays on disk.
void checkpoint(store::MemoryStore& store) {
  // From a second connection, as the store keeps its own to itself.
  auto db = sqlite::Database::open((store.data_folder() / store::MemoryStore::kFileName).string(),
                                   SQLITE_OPEN_READWRITE);
  if (db) (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Fills the store up to `frames`: the first ones as the recorder writes them, the rest as a sync
// imports them, 100,000 to a call.
void fill(store::MemoryStore& store, const Corpus& corpus, size_t frames, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const double t0 = 1.7e9;
  size_t stored = static_cast<size_t>(frame_count(store));
  const size_t by_recorder = std::min<size_t>(frames, 20000);
  if (stored < by_recorder) {
    double seconds = 0;
    for (size_t i = stored; i < by_recorder; ++i) {
      Frame frame = corpus.make(rng);
      auto start = Clock::now();
      insert_as_recorder(store, t0 + 8.0 * static_cast<double>(i), frame);
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("  recorder inserts   %8.0f frames/s (one transaction a frame)\n",
                static_cast<double>(by_recorder - stored) / seconds);
    stored = by_recorder;
  }
  double seconds = 0;
  size_t imported = 0;
  while (stored < frames) {
    size_t batch = std::min<size_t>(frames - stored, 100000);
    std::vector<store::SyncFrame> items = sync_items(corpus, stored, batch, seed, rng);
    auto start = Clock::now();
    Result<int64_t> done = store.import(items);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      std::fprintf(stderr, "import failed: %s\n", done.error().c_str());
      return;
    }
    stored += batch;
    imported += batch;
  }
  if (imported > 0) {
    std::printf("  memory_import      %8.0f frames/s (%zu frames, 100,000 a call)\n",
                static_cast<double>(imported) / seconds, imported);
  }
  checkpoint(store);
}

// One sync burst into an empty store, timed alone.
void run_import(size_t frames, const Corpus& corpus, const char* corpus_name,
                const fs::path& base) {
  fs::path folder = base / ("tolvy-bench-import-" + std::string(corpus_name) + "-" +
                            std::to_string(frames) + "-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto store = store::MemoryStore::open(folder);
  if (!store) {
    std::fprintf(stderr, "cannot open store: %s\n", store.error().c_str());
    return;
  }
  std::mt19937_64 rng(frames);
  std::vector<store::SyncFrame> items = sync_items(corpus, 0, frames, frames, rng);
  const long rss_before = rss_mb();
  const double cpu_before = cpu_seconds();
  auto start = Clock::now();
  Result<int64_t> done = (*store)->import(items);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  if (!done) {
    std::fprintf(stderr, "import failed: %s\n", done.error().c_str());
  } else {
    checkpoint(**store);
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    std::printf(
        "%s, %zu frames in one call: %.0f frames/s, %.2f s wall, %.2f s processor, load %.1f\n"
        "  resident %ld MB with the items built, peak %ld MB; %.0f bytes/frame on disk\n",
        corpus_name, frames, static_cast<double>(frames) / seconds, seconds, cpu, load[0],
        rss_before, peak_rss_mb(),
        static_cast<double>(folder_bytes(folder)) / static_cast<double>(frames));
    std::fflush(stdout);
  }
  store->reset();
  fs::remove_all(folder);
}

void report(const char* name, const std::vector<double>& ms, size_t rows,
            const std::vector<double>& cpu = cpu_ms) {
  std::printf("  %-32s %9.2f %9.2f %9.2f %8.1f %9.2f %9.2f\n", name, percentile(ms, 0.5),
              percentile(ms, 0.9), percentile(ms, 0.99),
              static_cast<double>(rows) / static_cast<double>(ms.size()), percentile(cpu, 0.5),
              percentile(cpu, 0.99));
}

// Queries a model's tool call or a pasted page could send: each timed from a store just opened
// and again, beside the longest that another memory command (memory_stats) waited for the store
// lock meanwhile.
void hostile(store::MemoryStore& memory, const Vocabulary& vocab) {
  std::string ten_thousand, common, two_letters, hellos;
  for (size_t rank = 0; rank < 10000; ++rank) ten_thousand += vocab.at_rank(rank) + " ";
  for (size_t rank = 0; rank < store::MemoryStore::kMaxSearchTerms; ++rank)
    common += vocab.at_rank(rank) + " ";
  // The most common words' first two letters: prefixes that match most of the memory.
  std::vector<std::string> prefixes;
  for (size_t rank = 0;
       prefixes.size() < store::MemoryStore::kMaxSearchTerms && rank < vocab.size(); ++rank) {
    std::string prefix = vocab.at_rank(rank).substr(0, 2);
    if (prefix.size() == 2 &&
        std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
      prefixes.push_back(prefix);
    }
  }
  for (const std::string& prefix : prefixes) two_letters += prefix + " ";
  while (hellos.size() < (1u << 20)) hellos += "hello ";
  const std::pair<const char*, const std::string*> queries[] = {
      {"10,000 words", &ten_thousand},
      {"1 MB of hello", &hellos},
      {"16 common words", &common},
      {"16 two-letter words", &two_letters},
  };
  std::printf("  %-32s %9s %9s %9s %12s\n", "hostile query", "1st ms", "2nd ms", "rows",
              "lock wait ms");
  std::printf("  load average %s\n", load_average().c_str());
  // The copies a store makes at its first search are timed on their own (above, for the other
  // queries): the rows below time the query's own words, never searched before, then again.
  auto start = Clock::now();
  (void)memory.search_frames("qqzzx", 0, 4e9, std::nullopt, 15);
  std::printf("  %-32s %9.2f\n", "(first search after open)",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  for (const auto& [name, text] : queries) {
    double ms[2] = {0, 0}, waited = 0;
    size_t rows = 0;
    for (double& run_ms : ms) {
      std::atomic<bool> done{false};
      double longest = 0;
      std::thread other([&] {
        while (!done) {
          auto start = Clock::now();
          (void)memory.stats();
          longest = std::max(
              longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
      auto start = Clock::now();
      Result<std::vector<store::FrameRow>> found =
          memory.search_frames(*text, 0, 4e9, std::nullopt, 15);
      run_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      done = true;
      other.join();
      waited = std::max(waited, longest);
      rows = found ? found->size() : 0;
    }
    std::printf("  %-32s %9.2f %9.2f %9zu %12.2f\n", name, ms[0], ms[1], rows, waited);
  }
}

// One to three words drawn by frequency, some within the last day, some with an application.
struct Mixed {
  std::string text;
  double since;
  std::optional<std::string> app;
};
std::vector<Mixed> mixed_queries(const Vocabulary& vocab, std::mt19937_64& rng, double end) {
  std::vector<Mixed> mixed;
  for (int run = 0; run < 300; ++run) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) text += vocab.pick(rng) + " ";
    mixed.push_back({text, run % 4 == 0 ? end - 86400 : 0,
                     run % 5 == 0 ? std::optional<std::string>("Term") : std::nullopt});
  }
  return mixed;
}

// The mix alone on a kept store, from a fresh open `rounds` times, with its slowest queries.
void run_mix(size_t frames, const Corpus& corpus, const char* corpus_name, const fs::path& base,
             int rounds) {
  fs::path folder =
      base / ("tolvy-bench-" + std::string(corpus_name) + "-" + std::to_string(frames));
  if (!fs::exists(folder / store::MemoryStore::kFileName)) {
    std::fprintf(stderr, "no kept store in %s\n", folder.c_str());
    return;
  }
  // The same queries as the whole run's: its recorder frames draw from the generator first.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 60; ++i) (void)corpus.make(rng);
  const std::vector<Mixed> mixed =
      mixed_queries(corpus.vocab(), rng, 1.7e9 + 8.0 * static_cast<double>(frames));
  std::printf("\n%zu frames, %s: the mix from a fresh open\n", frames, corpus_name);
  std::printf("  %-32s %9s %9s %9s %8s %9s %9s\n", "query", "p50 ms", "p90 ms", "p99 ms", "rows",
              "cpu p50", "cpu p99");
  for (int round = 0; round < rounds; ++round) {
    std::printf("  load average %s\n", load_average().c_str());
    auto fresh = store::MemoryStore::open(folder);
    if (!fresh) return;
    const double first = time_runs(
        1, [&](int) { (void)(*fresh)->search_frames("qqzzx", 0, 4e9, std::nullopt, 15); })[0];
    std::printf("  first search after open %.2f ms\n", first);
    size_t rows = 0;
    auto mix = time_runs(static_cast<int>(mixed.size()), [&](int run) {
      const Mixed& query = mixed[size_t(run)];
      auto found = (*fresh)->search_frames(query.text, query.since, 4e9, query.app, 15);
      rows += found ? found->size() : 0;
    });
    report("memory_search mix, fresh", mix, rows);
    std::printf("  resident %ld MB\n", rss_mb());
    std::vector<size_t> order(mix.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mix[a] > mix[b]; });
    for (size_t i = 0; i < 4 && i < order.size(); ++i) {
      const Mixed& query = mixed[order[i]];
      std::printf("    %7.2f ms  %s%s%s\n", mix[order[i]], query.text.c_str(),
                  query.since > 0 ? " (last day)" : "", query.app ? " (app)" : "");
    }
  }
}

void run(size_t frames, const Corpus& corpus, const char* corpus_name, const fs::path& base,
         bool keep, bool hostile_only) {
  fs::path folder =
      base / ("tolvy-bench-" + std::string(corpus_name) + "-" + std::to_string(frames));
  if (!keep) fs::remove_all(folder);
  fs::create_directories(folder);
  std::printf("\n%zu frames, %s:\n", frames, corpus_name);
  std::fflush(stdout);
  auto store = store::MemoryStore::open(folder);
  if (!store) {
    std::fprintf(stderr, "cannot open store: %s\n", store.error().c_str());
    return;
  }
  store::MemoryStore& memory = **store;
  fill(memory, corpus, frames, frames);
  const double t0 = 1.7e9;
  const double span = 8.0 * static_cast<double>(frames);
  std::printf("  %.0f bytes/frame on disk\n",
              static_cast<double>(folder_bytes(folder)) / static_cast<double>(frames));
  // As the program goes on after searches (one with an application filter): the recorder's next
  // frames keep the search's copies in the file, a few parts a frame, for the next opening.
  {
    std::mt19937_64 rng(13);
    (void)memory.search_frames("qqzzx", 0, 4e9, std::nullopt, 15);
    (void)memory.search_frames("qqzzx", 0, 4e9, "Term", 15);
    for (int i = 0; i < 16; ++i) insert_as_recorder(memory, t0 - 8.0 * (i + 1), corpus.make(rng));
    checkpoint(memory);
  }
  if (hostile_only) {
    store->reset();
    auto fresh = store::MemoryStore::open(folder);
    if (fresh) hostile(**fresh, corpus.vocab());
    if (!keep) fs::remove_all(folder);
    return;
  }
  std::printf("  %-32s %9s %9s %9s %8s %9s %9s\n", "query", "p50 ms", "p90 ms", "p99 ms", "rows",
              "cpu p50", "cpu p99");

  const Vocabulary& vocab = corpus.vocab();
  struct Query {
    const char* name;
    std::vector<size_t> ranks;  // vocabulary ranks of the words, moved on per run
  };
  const Query queries[] = {
      {"1 common", {0}},   {"2 common", {1, 3}},       {"3 common", {2, 5, 9}},
      {"1 rare", {20000}}, {"2 rare", {21000, 22000}}, {"3 rare", {23000, 24000, 25000}},
  };
  constexpr int kVariants = 7;
  auto query_text = [&](const Query& query, int run) {
    std::string text;
    for (size_t rank : query.ranks) text += vocab.at_rank(rank + static_cast<size_t>(run)) + " ";
    return text;
  };
  // A frame now and then between searches, as the recorder adds them.
  std::mt19937_64 rng(11);
  double next_ts = t0 + span;
  auto record = [&] {
    insert_as_recorder(memory, next_ts, corpus.make(rng));
    next_ts += 8.0;
  };

  std::printf("  load average %s\n", load_average().c_str());
  std::vector<double> first_ms, first_cpu, first_app_ms, first_app_cpu;
  for (const Query& query : queries) {
    size_t rows = 0;
    std::vector<double> cold, cold_cpu;
    for (int run = 0; run < kVariants; ++run) {
      auto fresh = store::MemoryStore::open(folder);
      if (!fresh) return;
      first_ms.push_back(time_runs(
          1, [&](int) { (void)(*fresh)->search_frames("qqzzx", 0, 4e9, std::nullopt, 15); })[0]);
      first_cpu.push_back(cpu_ms[0]);
      // The first that filters by an application, after that one.
      first_app_ms.push_back(time_runs(
          1, [&](int) { (void)(*fresh)->search_frames("qqzzx", 0, 4e9, "Term", 15); })[0]);
      first_app_cpu.push_back(cpu_ms[0]);
      cold.push_back(time_runs(1, [&](int) {
        auto found = (*fresh)->search_frames(query_text(query, run), 0, 4e9, std::nullopt, 15);
        rows += found ? found->size() : 0;
      })[0]);
      cold_cpu.push_back(cpu_ms[0]);
    }
    report((std::string("memory_search ") + query.name + ", cold").c_str(), cold, rows, cold_cpu);
  }
  report("first search after open", first_ms, 0, first_cpu);
  report("then first with an application", first_app_ms, 0, first_app_cpu);
  std::printf("  load average %s\n", load_average().c_str());
  for (const Query& query : queries) {
    for (int run = 0; run < kVariants; ++run) {
      (void)memory.search_frames(query_text(query, run), 0, 4e9, std::nullopt, 15);
    }
    size_t rows = 0;
    auto ms = time_runs(100, [&](int run) {
      if (run % 10 == 0) record();
      auto found =
          memory.search_frames(query_text(query, run % kVariants), 0, 4e9, std::nullopt, 15);
      rows += found ? found->size() : 0;
    });
    report((std::string("memory_search ") + query.name + ", warm").c_str(), ms, rows);
  }
  // From a store just opened, then the same searches again.
  const std::vector<Mixed> mixed = mixed_queries(vocab, rng, t0 + span);
  std::printf("  load average %s\n", load_average().c_str());
  auto fresh = store::MemoryStore::open(folder);
  if (!fresh) return;
  (void)(*fresh)->search_frames("qqzzx", 0, 4e9, std::nullopt, 15);
  for (const char* name : {"memory_search mix, fresh", "memory_search mix, again"}) {
    size_t rows = 0;
    auto mix = time_runs(static_cast<int>(mixed.size()), [&](int run) {
      const Mixed& query = mixed[size_t(run)];
      auto found = (*fresh)->search_frames(query.text, query.since, 4e9, query.app, 15);
      rows += found ? found->size() : 0;
    });
    report(name, mix, rows);
  }
  std::printf("  resident %ld MB with two stores open\n", rss_mb());
  hostile(**fresh, vocab);
  fresh->reset();
  auto range_ms = time_runs(200, [&](int) {
    double since = t0 + std::uniform_real_distribution<double>(0, span)(rng);
    (void)memory.frames_in_range(since, since + 3600, 50);
  });
  report("memory_range 1 h, 50", range_ms, 50 * range_ms.size());
  std::printf("  peak RSS %ld MB\n", peak_rss_mb());
  std::fflush(stdout);
  store->reset();
  if (!keep) fs::remove_all(folder);
}

}  // namespace
}  // namespace tolvy

int main(int argc, char** argv) {
  const bool import_only = argc > 1 && std::string_view(argv[1]) == "import";
  const bool hostile_only = argc > 1 && std::string_view(argv[1]) == "hostile";
  const bool mix_only = argc > 1 && std::string_view(argv[1]) == "mix";
  std::vector<size_t> sizes;
  for (int i = import_only || hostile_only || mix_only ? 2 : 1; i < argc; ++i) {
    sizes.push_back(std::stoul(argv[i]));
  }
  if (sizes.empty()) {
    sizes = import_only                ? std::vector<size_t>{100000}
            : hostile_only || mix_only ? std::vector<size_t>{1000000}
                                       : std::vector<size_t>{100000, 1000000};
  }
  const char* dir = std::getenv("TOLVY_BENCH_DIR");
  const char* keep = std::getenv("TOLVY_BENCH_KEEP");
  const std::string only =
      std::getenv("TOLVY_BENCH_CORPUS") ? std::getenv("TOLVY_BENCH_CORPUS") : "";
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  tolvy::Corpus synthetic(tolvy::Vocabulary::zipf(50000), "");
  std::string manual = tolvy::manual_text(40u << 20);
  if (import_only) {
    for (size_t frames : sizes) {
      tolvy::run_import(frames, synthetic, "synthetic", base);
      if (manual.size() > 100000) {
        tolvy::run_import(frames, tolvy::Corpus(tolvy::Vocabulary::of_text(manual), manual),
                          "manual", base);
      }
    }
    return 0;
  }
  if (mix_only) {
    const char* rounds = std::getenv("TOLVY_BENCH_ROUNDS");
    for (size_t frames : sizes) {
      if (only.empty() || only == "synthetic") {
        tolvy::run_mix(frames, synthetic, "synthetic", base, rounds ? std::atoi(rounds) : 4);
      }
      if (manual.size() > 100000 && (only.empty() || only == "manual")) {
        tolvy::Corpus real(tolvy::Vocabulary::of_text(manual), manual);
        tolvy::run_mix(frames, real, "manual", base, rounds ? std::atoi(rounds) : 4);
      }
    }
    return 0;
  }
  for (size_t frames : sizes) {
    if (only.empty() || only == "synthetic") {
      tolvy::run(frames, synthetic, "synthetic", base, keep != nullptr, hostile_only);
    }
    if (manual.size() > 100000 && (only.empty() || only == "manual")) {
      tolvy::Corpus real(tolvy::Vocabulary::of_text(manual), manual);
      tolvy::run(frames, real, "manual", base, keep != nullptr, hostile_only);
    }
  }
}
