// The words of every full-text row with how often each occurs, kept beside FTS5's index so that
// a search term becomes a few exact reads. The term index owns its tables, their statements and
// their list format: the store writes it through Writer, the ranked search reads it through
// Reader.
//
// FTS5 answers a prefix by gathering the whole list of every word that starts with it, positions
// included, before the first match comes out: for a common word at a year of frames that alone
// takes a few hundred milliseconds. This keeps, in the same transactions as FTS5's rows:
//
//   frames_terms      each word (FTS5's token, as its own tokenizer cuts it), its number and the
//                     blocks it was put into runs from
//   frames_term_rows  the words of each full-text row not yet in a run: (word number step, count)
//                     varints, ascending, and its size in tokens (a row in a run has its words
//                     in the run's lists, and its size in FTS5's own rows)
//   frames_postings   for each run of rows and word, the rows holding the word and how often,
//                     ascending, the first step from the run's first row less one
//   frames_terms_state  the block size in rows, how many blocks are in runs, the row and token
//                       totals (to be compared with those of FTS5's rows) and the lists' format
//
// Rows are put into runs a block at a time once a later block has a row; every `kGroupBlocks`
// blocks of one group become one run, so that a word takes one read per run. Rows of the block
// not yet in a run (the tail) are read from their own words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"
#include "store/internal/fts5.h"
#include "store/internal/outcome.h"
#include "store/internal/varint.h"

namespace tolvy::store::term_index {

constexpr int64_t kGroupBlocks = 16;
constexpr int kMergesAtOnce = 4;
constexpr int kWordBits = 36;
constexpr int kBlockBits = 24;

// The format of the lists (for_each_in_list). A file of an earlier one has its term index made
// again when it is opened.
constexpr int64_t kListFormat = 1;
constexpr int kCountBits = 2;
constexpr uint32_t kCountsInStep = 1 << kCountBits;

// Creates the tables and the state row (with `block_rows` for a new file), and starts the term
// index of a file of an earlier list format again, to be filled in.
Result<void> prepare(sqlite::Database& db, int64_t block_rows);

struct State {
  int64_t block_rows = 0;
  int64_t merged = 0;  // blocks in runs: rows below merged * block_rows
  int64_t rows = 0;
  int64_t tokens = 0;
  // Full-text rows fill_from <= id <= fill_to (of a file older than the term index) may have no
  // words here yet.
  int64_t fill_from = 1;
  int64_t fill_to = 0;
  int64_t merged_rows() const { return merged * block_rows; }
  bool filled() const { return fill_from > fill_to; }
};
// None when the file has no state row (or not the tables).
Result<std::optional<State>> read_state(sqlite::Database& db);
// Whether the tables of a term index of an earlier list format are still there, which fill()
// empties.
Result<bool> keeps_tables_put_aside(sqlite::Database& db);

// A run of rows: one block, or a whole group of blocks.
struct Run {
  int64_t key_base = 0;  // the key of word 0 in this run
  int64_t first_row = 0;
  int64_t rows = 0;
};
// The runs holding rows below state.merged_rows(), in ascending rows.
std::vector<Run> runs_of(const State& state);
// The run holding `row` (which is below state.merged_rows()).
Run run_of(const State& state, int64_t row);

// The index in runs_of(state) of the run holding `block`, or -1 when it is not in one.
int64_t run_index_of(const State& state, int64_t block);

// The list format of frames_postings and frames_term_rows: entries in ascending order, each a
// varint of its step from the entry before (the first from `first` less one) shifted left by
// kCountBits, with its count less one in those bits where the count is under kCountsInStep; else
// they hold kCountsInStep - 1 and a varint of the count less kCountsInStep follows. (Most counts
// are small, so that most entries take a byte or two.) Calls take(entry, count) for each, in
// order; false when the bytes are not such a list or take() returned false.
template <class Take>
bool for_each_in_list(std::string_view bytes, int64_t first, Take&& take) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = at + bytes.size();
  int64_t entry = first - 1;
  while (at < end) {
    uint64_t head = 0;
    if (!get_varint(at, end, &head) || (head >> kCountBits) == 0) return false;
    uint64_t count = (head & (kCountsInStep - 1)) + 1;
    if (count == kCountsInStep) {
      uint64_t more = 0;
      if (!get_varint(at, end, &more)) return false;
      count += more;
    }
    entry += int64_t(head >> kCountBits);
    if (!take(entry, uint32_t(count))) return false;
  }
  return true;
}

// Writes the term index beside FTS5's rows, inside the caller's transaction, which calls finish()
// before it commits. Keeps the numbers of the words it has seen: those of a transaction count
// once it committed (see `settle`). Only ever used with one connection.
class Writer {
 public:
  // Adds a row FTS5 was just given these columns of.
  Result<void> add(sqlite::Database& db, int64_t id, std::string_view text, std::string_view title,
                   std::string_view app);
  // Takes out the rows with these ids (ascending) before FTS5's rows go. A row in a run leaves
  // every list of its run, whatever words the row holds.
  Result<void> remove(sqlite::Database& db, const std::vector<int64_t>& ids);
  // Writes the totals and puts the blocks that a later row closed into runs.
  Result<void> finish(sqlite::Database& db);
  // Gives `most` rows still to be filled in from `from` on (through `to`) to add(); the id to
  // go on from.
  using RowSource = std::function<Result<int64_t>(int64_t from, int64_t to, int64_t most)>;
  // A step of filling in the rows of a file older than the term index, of putting them into
  // runs, and of emptying the tables of an earlier list format; whether more is left to do.
  // finish() included.
  Result<bool> fill(sqlite::Database& db, int64_t most, const RowSource& rows);
  // Empties it (with FTS5's index).
  Result<void> erase(sqlite::Database& db);
  // After the transaction: whether it committed (its words' numbers are kept) or not.
  void settle(bool committed);

 private:
  Result<State*> state(sqlite::Database& db);
  Result<void> finish(sqlite::Database& db, int64_t most_blocks);
  Result<int64_t> number_of(sqlite::Database& db, std::string_view word);
  Result<void> merge_block(sqlite::Database& db, const State& state, int64_t block);
  Result<void> merge_group(sqlite::Database& db, const State& state, int64_t group);
  Result<void> add_to_run(sqlite::Database& db, const State& state, int64_t id,
                          const std::vector<std::pair<int64_t, uint32_t>>& words);
  // Takes rows `gone` (ascending, all of `run`) out of the run's lists.
  Result<void> take_out(sqlite::Database& db, const Run& run, const std::vector<int64_t>& gone);
  Result<sqlite::Statement*> statement(sqlite::Database& db, std::optional<sqlite::Statement>& slot,
                                       std::string_view sql);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view word) const { return std::hash<std::string_view>()(word); }
  };
  using Numbers = std::unordered_map<std::string, int64_t, Hash, std::equal_to<>>;

  std::optional<WordCutter> cutter_;
  Numbers numbers_;
  Numbers pending_;  // found or made in this transaction
  // This transaction's view of the state, and what it adds to the totals.
  std::optional<State> state_;
  int64_t rows_added_ = 0;
  int64_t tokens_added_ = 0;
  int64_t merged_at_start_ = 0;
  std::optional<sqlite::Statement> find_word_, add_word_, add_row_;
  // Scratch of add(): every token's word number, then each word once with its count.
  std::vector<int64_t> tokens_;
  std::vector<std::pair<int64_t, uint32_t>> counts_;
};

// Reads the term index for the ranked search: which rows hold a word that starts with a prefix,
// and how often. Follows one state of the file (see follow()); the words of the rows outside runs
// are kept in memory between searches. read() may run on several threads at once, each with a
// connection and a Scratch of its own.
class Reader {
 public:
  // Which rows a read takes: the runs first_run <= i < end_run of runs_of(), and the rows outside
  // runs where `tail`.
  struct Slice {
    size_t first_run = 0;
    size_t end_run = SIZE_MAX;
    bool tail = true;
  };
  // Memory of one thread's reads.
  struct Scratch {
    // Counts by row within one run, for a prefix of several words, and the rows counted as bits
    // by row (0 between reads).
    std::vector<uint32_t> slots;
    std::vector<uint64_t> counted;
    std::vector<uint64_t> words;  // the prefix's words as bits by number (0 between reads)
  };

  // Reads by `state` (read_state() of `db`) from now on, with the words of its rows outside runs
  // through row `through`.
  Result<void> follow(sqlite::Database& db, const State& state, int64_t through);
  // Reads nothing until the next follow().
  void stop() { state_.reset(); }
  bool following() const { return state_.has_value(); }
  const State& state() const { return *state_; }
  // Forgets the rows outside runs it kept (after rows were deleted).
  void forget();

  // The rows in `parts` slices of about as many rows each, the rows outside runs in the last.
  std::vector<Slice> slices(size_t parts) const;

  // The words that start with a prefix, ascending, and those of them in each run.
  struct Prefix {
    std::vector<Run> runs;
    std::vector<int64_t> numbers;
    std::vector<std::vector<int64_t>> in_run;
  };
  // A short prefix of a common word stands for thousands of words: found once, it serves every
  // slice read by the connections of the same snapshot.
  Outcome<Prefix> prefix(sqlite::Database& db, const std::string& word) const;
  // Such a prefix's words may be found in ranges side by side (by the byte that follows it): how
  // many ranges `word` is cut into, the words of one, and the whole of them from all its
  // ranges, in order (the same as prefix()'s).
  static size_t ranges_of(const std::string& word);
  Outcome<Prefix> prefix(sqlite::Database& db, const std::string& word, size_t range) const;
  static Prefix joined(std::vector<Prefix>& ranges);

  // Calls take(row, count) for every row of `slice` after `after` that holds a word starting with
  // `word` (`count`: how often all those words occur in it), in ascending rows. The statement's
  // answer where a list is damaged or take() returns false.
  template <class Take>
  Outcome<void> read(sqlite::Database& db, const std::string& word, int64_t after,
                     const Slice& slice, Scratch& scratch, Take&& take) const;
  // The same for the words of `words` (prefix() of this state).
  template <class Take>
  Outcome<void> read(sqlite::Database& db, const Prefix& words, int64_t after, const Slice& slice,
                     Scratch& scratch, Take&& take) const;

 private:
  static Result<sqlite::Statement> list_reader(sqlite::Database& db);
  // The list of `key` (empty when it has none).
  static Result<std::string_view> list(sqlite::Statement& reader, int64_t key);
  template <class Take>
  Outcome<void> read_run(sqlite::Statement& lists, const Run& run,
                         const std::vector<int64_t>& words, int64_t after, Scratch& scratch,
                         Take& take) const;
  template <class Take>
  bool read_tail(const std::vector<int64_t>& numbers, int64_t after, Scratch& scratch,
                 Take& take) const;

  // A tail row's word: its number above, its count in the low bits.
  static constexpr int kTailCountBits = 64 - kWordBits;
  static constexpr uint64_t kTailCountLimit = uint64_t(1) << kTailCountBits;
  struct TailRow {
    int64_t id;
    size_t begin, end;  // in tail_words_
  };

  std::optional<State> state_;
  // The rows from tail_from_ on, through tail_through_: each row's words, a number and count
  // packed in one integer each.
  std::vector<TailRow> tail_rows_;
  std::vector<uint64_t> tail_words_;
  int64_t tail_from_ = -1;
  int64_t tail_through_ = -1;
};

template <class Take>
Outcome<void> Reader::read(sqlite::Database& db, const std::string& word, int64_t after,
                           const Slice& slice, Scratch& scratch, Take&& take) const {
  Outcome<Prefix> words = prefix(db, word);
  if (!words) return words.stop();
  return read(db, *words, after, slice, scratch, take);
}

template <class Take>
Outcome<void> Reader::read(sqlite::Database& db, const Prefix& words, int64_t after,
                           const Slice& slice, Scratch& scratch, Take&& take) const {
  if (words.numbers.empty()) return {};
  Result<sqlite::Statement> lists = list_reader(db);
  if (!lists) return lists.failure();
  for (size_t r = slice.first_run; r < std::min(slice.end_run, words.runs.size()); ++r) {
    Outcome<void> run = read_run(*lists, words.runs[r], words.in_run[r], after, scratch, take);
    if (!run) return run;
  }
  if (!slice.tail || tail_rows_.empty()) return {};
  if (!read_tail(words.numbers, after, scratch, take)) return kByStatement;
  return {};
}

template <class Take>
Outcome<void> Reader::read_run(sqlite::Statement& lists, const Run& run,
                               const std::vector<int64_t>& words, int64_t after, Scratch& scratch,
                               Take& take) const {
  const int64_t end_row = run.first_row + run.rows;
  if (end_row - 1 <= after || words.empty()) return {};
  if (words.size() == 1) {
    Result<std::string_view> bytes = list(lists, run.key_base + words[0]);
    if (!bytes) return bytes.failure();
    const bool whole = for_each_in_list(*bytes, run.first_row, [&](int64_t row, uint32_t count) {
      return row < end_row && (row <= after || take(row, count));
    });
    if (!whole) return kByStatement;
    return {};
  }
  // Several words start with the prefix: their counts add up by row, then go in row order.
  if (scratch.slots.size() < size_t(run.rows)) scratch.slots.assign(size_t(run.rows), 0);
  const size_t bit_words = (size_t(run.rows) + 63) / 64;
  if (scratch.counted.size() < bit_words) scratch.counted.assign(bit_words, 0);
  // Calls each(offset) for the rows counted, ascending, and leaves the slots and bits zero
  // again.
  auto drain = [&](auto&& each) {
    for (size_t w = 0; w < bit_words; ++w) {
      for (uint64_t bits = scratch.counted[w]; bits != 0; bits &= bits - 1) {
        const size_t offset = w * 64 + size_t(__builtin_ctzll(bits));
        each(offset);
        scratch.slots[offset] = 0;
      }
      scratch.counted[w] = 0;
    }
  };
  struct Clear {  // the slots are zero again however the read ends
    decltype(drain)& zero;
    bool done = false;
    ~Clear() {
      if (!done) zero([](size_t) {});
    }
  } clear{drain};
  for (int64_t number : words) {
    Result<std::string_view> bytes = list(lists, run.key_base + number);
    if (!bytes) return bytes.failure();
    const bool whole = for_each_in_list(*bytes, run.first_row, [&](int64_t row, uint32_t count) {
      if (row >= end_row) return false;
      if (row <= after) return true;
      const auto offset = size_t(row - run.first_row);
      scratch.counted[offset / 64] |= uint64_t(1) << (offset % 64);
      scratch.slots[offset] += count;
      return true;
    });
    if (!whole) return kByStatement;
  }
  bool sure = true;
  drain([&](size_t offset) {
    sure = sure && take(run.first_row + int64_t(offset), scratch.slots[offset]);
  });
  clear.done = true;
  if (!sure) return kByStatement;
  return {};
}

template <class Take>
bool Reader::read_tail(const std::vector<int64_t>& numbers, int64_t after, Scratch& scratch,
                       Take& take) const {
  // The words as bits by number: a row outside runs holds a hundred words or more.
  std::vector<uint64_t>& wanted = scratch.words;
  const auto top = uint64_t(numbers.back());
  if (wanted.size() <= top / 64) wanted.resize(top / 64 + 1, 0);
  for (int64_t number : numbers) wanted[uint64_t(number) / 64] |= uint64_t(1) << (number % 64);
  bool sure = true;
  for (const TailRow& row : tail_rows_) {
    if (row.id <= after) continue;
    uint32_t count = 0;
    for (size_t i = row.begin; i < row.end; ++i) {
      const uint64_t entry = tail_words_[i];
      const uint64_t number = entry >> kTailCountBits;
      if (number <= top && (wanted[number / 64] >> (number % 64) & 1) != 0) {
        count += uint32_t(entry & (kTailCountLimit - 1));
      }
    }
    if (count > 0 && !take(row.id, count)) {
      sure = false;
      break;
    }
  }
  for (int64_t number : numbers) wanted[uint64_t(number) / 64] = 0;
  return sure;
}

}  // namespace tolvy::store::term_index
