// The words of every full-text row with how often each occurs, kept beside FTS5's index so that
// a search term becomes a few exact reads.
//
// FTS5 answers a prefix by gathering the whole list of every word that starts with it, positions
// included, before the first match comes out: for a common word at a year of frames that alone
// takes a few hundred milliseconds. This keeps, in the same transactions as FTS5's rows:
//
//   frames_terms      each word (FTS5's token, as its own tokenizer cuts it), its number and the
//                     blocks it was put into runs from
//   frames_term_rows  each full-text row's words: (word number step, count) varints, ascending,
//                     and its size in tokens
//   frames_postings   for each run of rows and word, the rows holding the word: (row step, count)
//                     varints, ascending, the first step from the run's first row less one
//   frames_terms_state  the block size in rows, how many blocks are in runs, and the row and token
//                       totals, to be compared with those of FTS5's rows
//
// Rows are put into runs a block at a time once a later block has a row; every `kGroupBlocks`
// blocks of one group become one run, so that a word takes one read per run. Rows of the block
// not yet in a run (the tail) are read from their own words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"

namespace tolvy::store {

// The FTS5 interface of a connection; null when FTS5 is not there.
fts5_api* fts5_of(sqlite3* db);

// FTS5's tokenizer of the memory's index ('unicode61 remove_diacritics 2'), called as FTS5 calls
// it. One per thread.
class WordCutter {
 public:
  static Result<WordCutter> of(sqlite::Database& db);
  WordCutter(WordCutter&& other) noexcept;
  WordCutter& operator=(WordCutter&&) = delete;
  ~WordCutter();

  // Each token of `text` as FTS5 indexes it (cut to FTS5's longest token); `query` for a search
  // term.
  using OnWord = void (*)(void* context, std::string_view word, bool colocated);
  Result<void> cut(std::string_view text, bool query, void* context, OnWord on_word) const;

 private:
  WordCutter(const fts5_tokenizer& api, Fts5Tokenizer* tokenizer)
      : api_(api), tokenizer_(tokenizer) {}
  fts5_tokenizer api_;
  Fts5Tokenizer* tokenizer_;
};

namespace term_index {

constexpr int64_t kGroupBlocks = 16;
constexpr int kMergesAtOnce = 4;
constexpr int kWordBits = 36;
constexpr int kBlockBits = 24;

// Creates the tables and the state row (with `block_rows` for a new file).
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

// The blocks a word was noted in (the `blocks` of frames_terms: block numbers as varints); false
// when the bytes are not such a list.
bool decode_blocks(std::string_view bytes, std::vector<int64_t>& blocks);
// The index in runs_of(state) of the run holding `block`, or -1 when it is not in one.
int64_t run_index_of(const State& state, int64_t block);

// A row's words (frames_term_rows.terms) as (number, count), ascending; false when the bytes
// are not such a list.
bool decode_row(std::string_view bytes, std::vector<std::pair<int64_t, uint32_t>>& words);

void put_varint(std::string& out, uint64_t value);
// False when the bytes end inside a varint.
bool get_varint(const uint8_t*& at, const uint8_t* end, uint64_t* value);

// Writes the term index beside FTS5's rows, inside the caller's transaction, which calls finish()
// before it commits. Keeps the numbers of the words it has seen: those of a transaction count
// once it committed (see `settle`). Only ever used with one connection.
class Writer {
 public:
  // Adds a row FTS5 was just given these columns of.
  Result<void> add(sqlite::Database& db, int64_t id, std::string_view text, std::string_view title,
                   std::string_view app);
  // Takes out the rows with these ids (ascending) before FTS5's rows go.
  Result<void> remove(sqlite::Database& db, const std::vector<int64_t>& ids);
  // Writes the totals and puts the blocks that a later row closed into runs.
  Result<void> finish(sqlite::Database& db);
  // Gives `most` rows still to be filled in from `from` on (through `to`) to add(); the id to
  // go on from.
  using RowSource = std::function<Result<int64_t>(int64_t from, int64_t to, int64_t most)>;
  // A step of filling in the rows of a file older than the term index, and of putting them into
  // runs; whether more is left to do. finish() included.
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

}  // namespace term_index
}  // namespace tolvy::store
