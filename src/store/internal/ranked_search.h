// The ranked search of the screen memory without sorting every match.
//
// The search statement orders all matching rows by FTS5's bm25 rank and joins each to `frames`
// before its LIMIT applies, which at a year of frames costs seconds for a common word. This gives
// the same rows in the same order: each query term's matches read from the term index (through
// term_index::Reader) where it holds exactly FTS5's rows, else by one pass through the full-text
// index (inside an auxiliary function, so no result row per match); bm25 computed with the very
// operations FTS5 uses (fts5.h), time and application filters answered from an in-memory copy of
// each frame's `ts` and `app`, and a bounded selection of the best rows. Ties keep ascending id,
// as the statement's sorter does.
//
// Each phrase's matches (row, how often the phrase occurs, the row's size) are kept after its
// first pass, so a phrase searched again costs a pass over the rows added since plus a loop over
// arrays. They are bounded in bytes (the least recently used go first) and dropped on a write by
// another connection. Rows this connection adds are followed: from the term index, or, without
// it, from a small index of recent rows (each one's frame holds what was indexed: its text
// compressed, title, app), so that a phrase is brought up to date without reading its whole list
// from the full index. Rows this connection deletes are not: clear() must follow any deletion.
//
// Not thread-safe: one search (or keep_copies) at a time, on the connection it was first given.
// A search runs work on threads it keeps (Helpers), to read the words of its query on the other
// connections it is given, to score a common word's parts and to pick its best rows side by
// side, and all of it has ended before it returns.
// Given a way to let go of the connection's lock meanwhile (Unlocked), it reads those words on the
// other connections alone, each in a snapshot begun while the lock was held, so that the one
// connection stays free for writes and other commands; it then goes on from the rows added since.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"
#include "store/internal/fts5.h"
#include "store/internal/outcome.h"
#include "store/internal/stored_text.h"
#include "store/internal/term_index.h"

namespace tolvy::store {

// Threads kept for the parts of a search done side by side: starting and joining a dozen
// threads took about as long as scoring a common word on them. They wait, taking no processor
// time, between searches.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers();
  // Runs job(0) on this thread and job(1) ... job(count - 1) on kept ones, started as needed,
  // and returns once every one has returned. One call at a time.
  void run(size_t count, const std::function<void(size_t)>& job);

 private:
  void serve(size_t index);

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;  // threads_[i] runs job(i + 1)
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0;
  uint64_t round_ = 0;
  size_t running_ = 0;  // of this round's jobs on the kept threads
  bool stopping_ = false;
};

class RankedSearch {
 public:
  static constexpr size_t kDefaultCacheBytes = size_t(256) << 20;

  // Frames added since what the file keeps of the copies (or in all, when it keeps none) before
  // keep_copies() writes them there again.
  static constexpr int64_t kDefaultSaveRows = 20000;
  // Parts of the copies (65,536 ids, 1 MB each) keep_copies() writes at most in one call.
  static constexpr size_t kSavePartsAtOnce = 2;

  // Runs `work` with the lock of the connection best_ids() is given let go, and takes it again.
  using Unlocked = std::function<void(const std::function<void()>& work)>;

  explicit RankedSearch(size_t cache_bytes = kDefaultCacheBytes,
                        int64_t save_rows = kDefaultSaveRows)
      : cache_bytes_(cache_bytes), save_rows_(save_rows) {}

  // The table in which the copies of each frame's time, application and size are kept between
  // runs, so that the first search after opening reads a few blobs, not every row. A search
  // takes them only where they agree with the file (its largest ids and counts) and never writes
  // them (keep_copies() does, from the side that adds frames); what deletes frames drops them in
  // the same transaction (forget_saved), as they hold what it deleted.
  static constexpr const char* kSavedTable =
      "CREATE TABLE IF NOT EXISTS frames_copy(part INTEGER PRIMARY KEY, bytes BLOB NOT NULL)";
  static Result<void> forget_saved(sqlite::Database& db);

  // The ids of the best `limit` matches of the OR of `phrases` (FTS5 match texts, all of them when
  // `limit` is negative) among the frames with since <= ts <= until whose `app` is LIKE
  // `app_pattern` when one is given, best first; the statement's answer where this path cannot
  // answer for certain.
  // `readers`: other connections to the same file, on which the words of the query not kept from
  // an earlier search are read side by side; with `unlocked`, on them alone, without the lock of
  // `db`.
  Outcome<std::vector<int64_t>> best_ids(
      sqlite::Database& db, const std::vector<std::string>& phrases, double since, double until,
      const std::optional<std::string>& app_pattern, int64_t limit,
      const std::vector<sqlite::Database*>& readers = {}, const Unlocked& unlocked = nullptr);

  // After frames were added on `db` (the last one `last_id`), outside a transaction: once enough
  // were added since the file last kept the copies (or the applications were copied since), a
  // step of writing them there, at most kSavePartsAtOnce parts in one transaction, the part that
  // says what they hold last. Only copies a search made or took are written.
  Result<void> keep_copies(sqlite::Database& db, int64_t last_id);

  // Forgets what it copied of the table and every phrase's matches (after rows were deleted).
  void clear();

  // Bytes held by the kept matches.
  size_t cache_bytes_used() const { return postings_bytes_; }
  // How many times the term index gave a phrase's matches.
  int64_t term_reads() const { return term_reads_; }
  // The largest frame id of the copies the file keeps, as this search took or wrote them; -1 for
  // none (also while keep_copies() is writing them anew).
  int64_t saved_through() const { return saving_ ? -1 : saved_through_; }

  // A phrase's matches through index rowid `through`: for each, in ascending rowid, the step
  // from the previous rowid and how often the phrase occurs in the row, as varints (most steps
  // and counts fit a byte each, where pairs of integers would take eight).
  struct Postings {
    std::vector<uint8_t> bytes;
    // Parts read on their own after `bytes`, each one's first step from row 0 again.
    std::vector<std::vector<uint8_t>> more;
    int64_t count = 0;
    uint32_t last_rowid = 0;
    int64_t elsewhere = 0;  // matching rows whose rowid no frame can have (counted, never ranked)
    int64_t through = 0;
    uint64_t used = 0;
    // False when `rowid` does not follow the last one.
    bool add(uint32_t rowid, uint32_t freq);
    // The matches of `part` after these; false when its first row does not follow the last one.
    bool append(Postings&& part);
  };

 private:
  // The rows some phrase matched: listed while they are few; past that, every row of the table
  // is looked at instead (a common word matches most of them, and the list would cost more
  // memory than the scores themselves).
  struct Touched {
    std::vector<uint32_t> ids;
    bool all = false;
    size_t most = 0;  // the longest list before every row counts
    // By span of ids (spans_), whether its times can pass the time filter; empty when every
    // span's can. The rows of the others are neither scored nor looked at.
    const std::vector<char>* in_time = nullptr;
    bool cleared = false;  // every score is -1 again
    bool may_pass(uint32_t id) const { return !in_time || (*in_time)[id >> kSpanBits]; }
  };
  // The earliest and latest time of each span of 2^kSpanBits frame ids, over the ids with a
  // frame and a time that is a number (none: low > high).
  static constexpr int kSpanBits = 12;
  static constexpr size_t kSpanIds = size_t(1) << kSpanBits;
  struct Span {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
  };
  static void note_time(std::vector<Span>& spans, size_t id, double ts) {
    if (ts != ts) return;  // NaN passes no filter
    Span& span = spans[id >> kSpanBits];
    span.low = ts < span.low ? ts : span.low;
    span.high = ts > span.high ? ts : span.high;
  }

  // The steps of best_ids(), in order.
  // The copies of the table and the rows' sizes brought up to date, in one snapshot of `db`
  // (`reading`, unless the caller's transaction is open); FTS5's totals for bm25.
  Outcome<IndexTotals> catch_up(sqlite::Database& db, std::optional<sqlite::Transaction>& reading);
  // Which applications (by number) pass the filter, asked of SQLite's own LIKE.
  Result<std::vector<char>> apps_passing(sqlite::Database& db,
                                         const std::optional<std::string>& app_pattern);
  // Follows the term index where it holds exactly FTS5's rows; then the one word of each phrase
  // that it answers for (none where it does not).
  Result<std::vector<std::optional<std::string>>> words_of(sqlite::Database& db,
                                                           const std::vector<std::string>& phrases);
  // Each phrase's matches weighed into scores_, in query order, as bm25 adds them.
  // `ahead`: the matches read before (one per phrase), else read here on `db` and the readers.
  Outcome<void> score(sqlite::Database& db, const std::vector<std::string>& phrases,
                      const std::vector<std::optional<std::string>>& words,
                      const IndexTotals& totals, const std::vector<sqlite::Database*>& readers,
                      std::vector<std::optional<Postings>> ahead, Touched& touched);
  // Adds each match's weighted share to its row's score, noting the rows no phrase matched before
  // in `touched`; matches beyond the frames are counted elsewhere. The parts of a common word are
  // scored on up to `most_threads` threads.
  void add_scores(const Postings& postings, double idf, const Bm25& bm25, size_t most_threads,
                  Touched& touched);
  // The same for one part of the matches (its steps from row 0).
  void score_part(const std::vector<uint8_t>& part, double idf, const Bm25& bm25, Touched& touched);
  // The best `limit` scored rows that pass the filters, best first.
  // Every row looked at has its score set back to -1 (touched.cleared).
  std::vector<int64_t> select(Touched& touched, double since, double until,
                              const std::optional<std::vector<char>>& apps, int64_t limit);

  Result<void> refresh(sqlite::Database& db);
  // Takes the copies kept in the file where they agree with it; false (nothing taken) otherwise.
  Result<bool> load_saved(sqlite::Database& db);
  // Writes the copies' parts first <= k < end (their ids from k * kSavedIds on), and where `head`
  // the part that says what they hold, inside the caller's transaction.
  Result<void> write_saved(sqlite::Database& db, size_t first, size_t end, bool head);
  // The application of frame `id` from `column` of `row`.
  void copy_app(const sqlite::Statement& row, int column, int64_t id);
  // Every frame's application, once a search filters by one after a first copy.
  Result<void> copy_apps(sqlite::Database& db);
  Result<void> refresh_sizes(sqlite::Database& db);
  void clear_postings();
  // Forgets the least recently used matches, never `keep`, until `bytes` more fit the budget.
  void evict_for(size_t bytes, const Postings* keep);
  // Keeps `postings` as the phrase's matches where they fit the budget.
  const Postings* keep(const std::string& phrase, Postings& postings);

  // The phrase's matches, kept or read. `word`: the phrase's one token, where the term index
  // can answer for it. `read_ahead`: its matches, when they were read on another connection (those
  // of an earlier snapshot are brought up to the index's last row).
  Outcome<const Postings*> postings_of(sqlite::Database& db, const std::string& phrase,
                                       const std::optional<std::string>& word, Postings& scratch,
                                       std::optional<Postings>& read_ahead);
  // Kept matches brought up to the index's last row (with only the rows added since).
  Outcome<const Postings*> extend(sqlite::Database& db, const std::string& phrase,
                                  const std::optional<std::string>& word, Postings& kept,
                                  Postings& scratch);
  // The matches of `phrase` in the full index, walked by FTS5 itself from the first match's call.
  Outcome<void> pass_whole(sqlite::Database& db, const std::string& phrase, Postings& into);
  // Its matches from rowid `from` on, in the recent rows' index where `recent`, else in the full
  // index.
  Outcome<void> pass_from(sqlite::Database& db, const std::string& phrase, bool recent,
                          int64_t from, Postings& into);
  // The term index's matches of every word that starts with `word` (a text, or the words
  // Reader::prefix() found for it) in the rows after `after` (of `slice`), into `into`. Reads
  // only the connection and `scratch` it is given, so that one query can be read on several
  // threads.
  template <class Word>
  Outcome<void> read_terms(sqlite::Database& db, const Word& word, int64_t after, Postings& into,
                           term_index::Reader::Scratch& scratch,
                           const term_index::Reader::Slice& slice) const;
  // The words of the query that the term index answers and were not kept.
  std::vector<size_t> cold_words(const std::vector<std::string>& phrases,
                                 const std::vector<std::optional<std::string>>& words) const;
  // The matches of the query's words that the term index answers and were not kept, each cut in
  // slices of rows read side by side on `db` and the readers.
  std::vector<std::optional<Postings>> read_ahead_of(
      sqlite::Database& db, const std::vector<std::string>& phrases,
      const std::vector<std::optional<std::string>>& words,
      const std::vector<sqlite::Database*>& readers);
  // The same on the readers alone, with the lock of `db` let go meanwhile: each reader's snapshot
  // is begun under the lock, and `reading` (db's) ended. Their matches hold the rows through the
  // index's last row then.
  std::vector<std::optional<Postings>> read_ahead_unlocked(
      std::optional<sqlite::Transaction>& reading, const std::vector<std::string>& phrases,
      const std::vector<std::optional<std::string>>& words,
      const std::vector<sqlite::Database*>& readers, const Unlocked& unlocked);
  // The readers whose snapshot, begun now (in `reading`), is that of the term index followed.
  std::vector<sqlite::Database*> same_state(const std::vector<sqlite::Database*>& readers,
                                            std::vector<sqlite::Transaction>& reading);
  // Reads the cold words' matches in slices of rows, each connection a few of them, side by side;
  // the whole matches of each word all slices were sure of.
  std::vector<std::optional<Postings>> read_slices(
      size_t words_in_all, const std::vector<std::optional<std::string>>& words,
      const std::vector<size_t>& cold, const std::vector<sqlite::Database*>& connections);
  // The one token of a phrase that is a single prefix term, as FTS5 cuts it; none otherwise.
  Result<std::optional<std::string>> word_of(sqlite::Database& db, const std::string& phrase);
  // Copies the index rows added since into the recent rows' index, or starts it anew (empty, from
  // the last row on) after a burst of rows or when a copied row is not the index's own.
  Result<void> sync_recent(sqlite::Database& db);
  Result<void> restart_recent(sqlite::Database& db);

  // Indexed by frame id; NaN for an id without a frame (or with a time that compares as no
  // number), app -1 for a NULL app. The applications of the frames of a first copy are there
  // only once `apps_copied_`.
  std::vector<double> ts_;
  std::vector<Span> spans_;  // of ts_, by id >> kSpanBits
  std::vector<int32_t> app_;
  int64_t frames_ = 0;  // the frames copied (ids up to max_id_)
  bool apps_copied_ = true;
  std::deque<std::string> app_names_;
  std::unordered_map<std::string_view, int32_t> app_ids_;  // views of app_names_
  int64_t max_id_ = 0;
  // Each index row's size in tokens, as FTS5 keeps it, by rowid; -1 where it is not known (a
  // match there leaves the search to the statement).
  std::vector<int32_t> tokens_;
  int32_t largest_tokens_ = 0;
  int64_t index_rows_ = 0;  // rows whose size is known, and the sum of their sizes
  int64_t index_tokens_ = 0;
  int64_t max_index_id_ = 0;
  // Each row's score in the search under way: -1 where no phrase matched; kept between searches,
  // and only the touched entries are reset, so that a rare word costs nothing in proportion to
  // the table.
  std::vector<double> scores_;
  std::vector<uint32_t> touched_;  // its memory, kept between searches
  bool registered_ = false;

  size_t cache_bytes_;
  int64_t save_rows_;
  // The largest frame and index ids of the copies the file keeps; -1 when it keeps none that
  // agree.
  int64_t saved_through_ = -1;
  int64_t saved_index_through_ = -1;
  bool saved_known_ = false;  // whether the file was looked at since the last clear()
  bool saved_apps_ = false;   // whether the copies it keeps hold the applications
  // keep_copies() is writing them anew (the file keeps none meanwhile), from part next_part_ on,
  // with the applications where saving_apps_.
  bool saving_ = false;
  bool saving_apps_ = false;
  size_t next_part_ = 0;
  // Counts every clear() and clear_postings(): matches read before one are of rows that may be
  // gone.
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Postings> postings_;
  size_t postings_bytes_ = 0;
  uint64_t clock_ = 0;
  // Another connection's commit (seen as a new data version) drops what was copied and kept.
  int64_t data_version_ = -1;
  // The recent rows' own index (a temporary table of this connection) holds index rows
  // recent_base_ < rowid <= recent_through_, tokenised as the full index tokenises them.
  static constexpr int64_t kRecentGap = 1000;
  static constexpr int64_t kRecentRows = 10000;
  bool recent_ready_ = false;
  int64_t recent_base_ = 0;
  int64_t recent_through_ = 0;
  int64_t recent_rows_ = 0;

  std::optional<WordCutter> cutter_;
  StoredTexts texts_;  // to read the recent rows' texts
  // The term index, followed where its totals are those of FTS5's rows (read for every search).
  term_index::Reader terms_;
  int64_t term_reads_ = 0;
  term_index::Reader::Scratch scratch_;
  std::vector<term_index::Reader::Scratch> reader_scratch_;
  Helpers helpers_;
};

}  // namespace tolvy::store
