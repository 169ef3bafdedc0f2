#include "store/internal/term_index.h"

#include <algorithm>
#include <limits>
#include <map>

namespace tolvy::store::term_index {
namespace {

constexpr std::string_view kTables = R"(
    CREATE TABLE IF NOT EXISTS frames_terms(id INTEGER PRIMARY KEY, term BLOB NOT NULL UNIQUE,
      blocks BLOB NOT NULL DEFAULT x'');
    CREATE TABLE IF NOT EXISTS frames_term_rows(id INTEGER PRIMARY KEY, tokens INTEGER NOT NULL,
      terms BLOB NOT NULL);
    CREATE TABLE IF NOT EXISTS frames_postings(key INTEGER PRIMARY KEY, rows BLOB NOT NULL);
    CREATE TABLE IF NOT EXISTS frames_terms_state(one INTEGER PRIMARY KEY CHECK (one = 1),
      block_rows INTEGER NOT NULL, merged INTEGER NOT NULL, rows INTEGER NOT NULL,
      tokens INTEGER NOT NULL, fill_from INTEGER NOT NULL, fill_to INTEGER NOT NULL,
      format INTEGER NOT NULL DEFAULT 0);)";
constexpr std::string_view kNewState =
    "INSERT OR IGNORE INTO frames_terms_state VALUES (1, ?1, 0, 0, 0, 1, 0, ?2)";
// The state of a file of an earlier version has no format: its lists are of the first one.
constexpr std::string_view kAddFormat =
    "ALTER TABLE frames_terms_state ADD COLUMN format INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kReadFormat = "SELECT format FROM frames_terms_state";
// A term index of an earlier list format is made again from FTS5's rows, as for a file older
// than the term index. Its tables are put aside at once and emptied a step at a time, so that
// opening the file is quick.
constexpr std::string_view kPutAside =
    "ALTER TABLE frames_terms RENAME TO frames_terms_earlier; "
    "ALTER TABLE frames_term_rows RENAME TO frames_term_rows_earlier; "
    "ALTER TABLE frames_postings RENAME TO frames_postings_earlier;";
constexpr std::string_view kStartAgain =
    "UPDATE frames_terms_state SET merged = 0, rows = 0, tokens = 0, fill_from = 1, fill_to = 0";
const char* const kPutAsideTables[] = {"frames_terms_earlier", "frames_term_rows_earlier",
                                       "frames_postings_earlier"};
constexpr std::string_view kAsideLeft =
    "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name IN "
    "('frames_terms_earlier', 'frames_term_rows_earlier', 'frames_postings_earlier'))";
constexpr std::string_view kSetFormat = "UPDATE frames_terms_state SET format = ?1";
// A file whose full-text rows came before the term index: they are filled in later.
constexpr std::string_view kFillOlderRows =
    "UPDATE frames_terms_state SET (fill_from, fill_to) = (SELECT min(id), max(id) FROM "
    "frames_fts_docsize) WHERE EXISTS (SELECT 1 FROM frames_fts_docsize)";
constexpr std::string_view kReadState =
    "SELECT block_rows, merged, rows, tokens, fill_from, fill_to FROM frames_terms_state";
constexpr std::string_view kSetFill = "UPDATE frames_terms_state SET fill_from = ?1";
constexpr std::string_view kAddTotals =
    "UPDATE frames_terms_state SET rows = rows + ?1, tokens = tokens + ?2";
constexpr std::string_view kSetMerged = "UPDATE frames_terms_state SET merged = ?1";
constexpr std::string_view kFindWord = "SELECT id FROM frames_terms WHERE term = ?1";
constexpr std::string_view kAddWord = "INSERT INTO frames_terms(term) VALUES (?1)";
constexpr std::string_view kAddBlock =
    "UPDATE frames_terms SET blocks = blocks || ?2 WHERE id = ?1";
constexpr std::string_view kWordBlocks = "SELECT blocks FROM frames_terms WHERE id = ?1";
constexpr std::string_view kAddRow =
    "INSERT OR REPLACE INTO frames_term_rows(id, tokens, terms) VALUES (?1, ?2, ?3)";
constexpr std::string_view kRowTokens = "SELECT tokens FROM frames_term_rows WHERE id = ?1";
// Once a block's rows are in runs, the runs hold their words, and FTS5's own rows their sizes.
constexpr std::string_view kDropRows = "DELETE FROM frames_term_rows WHERE id >= ?1 AND id < ?2";
constexpr std::string_view kIndexedSize = "SELECT sz FROM frames_fts_docsize WHERE id = ?1";
constexpr std::string_view kIndexedRows =
    "SELECT count(*) FROM frames_fts_docsize WHERE id >= ?1 AND id < ?2";
constexpr std::string_view kDeleteRow = "DELETE FROM frames_term_rows WHERE id = ?1";
constexpr std::string_view kBlockRows =
    "SELECT id, terms FROM frames_term_rows WHERE id >= ?1 AND id < ?2 ORDER BY id";
constexpr std::string_view kRowsAfter =
    "SELECT id, terms FROM frames_term_rows WHERE id > ?1 AND id <= ?2 ORDER BY id";
constexpr std::string_view kLastRow = "SELECT max(id) FROM frames_term_rows";
constexpr std::string_view kWordsFrom = "SELECT id, blocks FROM frames_terms WHERE term >= ?1";
constexpr std::string_view kWordsBetween =
    "SELECT id, blocks FROM frames_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kReadList = "SELECT rows FROM frames_postings WHERE key = ?1";
constexpr std::string_view kWriteList =
    "INSERT OR REPLACE INTO frames_postings(key, rows) VALUES (?1, ?2)";
constexpr std::string_view kDeleteList = "DELETE FROM frames_postings WHERE key = ?1";
constexpr std::string_view kRangeLists =
    "SELECT key, rows FROM frames_postings WHERE key >= ?1 AND key < ?2 ORDER BY key";
constexpr std::string_view kDeleteRange =
    "DELETE FROM frames_postings WHERE key >= ?1 AND key < ?2";
constexpr std::string_view kEraseAll =
    "DELETE FROM frames_terms; DELETE FROM frames_term_rows; DELETE FROM frames_postings; "
    "UPDATE frames_terms_state SET merged = 0, rows = 0, tokens = 0, fill_from = 1, fill_to = 0;";

constexpr int64_t kWordMask = (int64_t(1) << kWordBits) - 1;
constexpr int64_t kGroupLevel = int64_t(1) << 60;

int64_t block_key(int64_t block) { return block << kWordBits; }
int64_t group_key(int64_t group) { return kGroupLevel | block_key(group * kGroupBlocks); }

Failure damaged() { return fail("the memory's word index is damaged"); }

Result<void> done(Result<sqlite::Step> step) {
  if (!step) return step.failure();
  return {};
}

// A list being written (see for_each_in_list), each step from the row (or word number) before,
// the first from `previous` as it starts. Counts are 1 or more.
struct List {
  std::string bytes;
  int64_t previous;
  void add(int64_t row, uint32_t count) {
    const uint32_t low = std::min<uint32_t>(count, kCountsInStep) - 1;
    put_varint(bytes, uint64_t(row - previous) << kCountBits | low);
    if (low == kCountsInStep - 1) put_varint(bytes, count - kCountsInStep);
    previous = row;
  }
};

// (row, count) pairs into a list of a run whose first row is `first`.
std::string encode_list(const std::vector<std::pair<int64_t, uint32_t>>& rows, int64_t first) {
  List list{std::string(), first - 1};
  for (const auto& [row, count] : rows) list.add(row, count);
  return std::move(list.bytes);
}

bool decode_list(std::string_view bytes, int64_t first,
                 std::vector<std::pair<int64_t, uint32_t>>& rows) {
  return for_each_in_list(bytes, first, [&](int64_t row, uint32_t count) {
    rows.emplace_back(row, count);
    return true;
  });
}

// A row's words: (number, count) ascending by number, in the same form (numbers from 1).
std::string encode_row(const std::vector<std::pair<int64_t, uint32_t>>& words) {
  return encode_list(words, 1);
}

// A row's words (frames_term_rows.terms) as (number, count), ascending; false when the bytes
// are not such a list.
bool decode_row(std::string_view bytes, std::vector<std::pair<int64_t, uint32_t>>& words) {
  words.clear();
  return decode_list(bytes, 1, words);
}

// The blocks a word was noted in (the `blocks` of frames_terms: block numbers as varints); false
// when the bytes are not such a list.
bool decode_blocks(std::string_view bytes, std::vector<int64_t>& blocks) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = at + bytes.size();
  while (at < end) {
    uint64_t block = 0;
    if (!get_varint(at, end, &block) || block >= (uint64_t(1) << kBlockBits)) return false;
    blocks.push_back(int64_t(block));
  }
  return true;
}

// The blocks word `number` was noted in, by `stmt` (kWordBlocks).
Result<std::vector<int64_t>> read_blocks(sqlite::Statement& stmt, int64_t number) {
  Result<sqlite::Step> step = stmt.run(number);
  if (!step) return step.failure();
  std::vector<int64_t> blocks;
  if (*step == sqlite::Step::kRow && !decode_blocks(stmt.column_bytes(0), blocks)) {
    return damaged();
  }
  (void)stmt.reset();
  return blocks;
}

// The lists of one run in ascending key, so that they go into the table's pages in order.
Result<void> write_lists(sqlite::Database& db, int64_t key_base,
                         const std::unordered_map<int64_t, List>& lists) {
  std::vector<int64_t> numbers;
  numbers.reserve(lists.size());
  for (const auto& entry : lists) numbers.push_back(entry.first);
  std::sort(numbers.begin(), numbers.end());
  Result<sqlite::Statement> write = db.prepare(kWriteList);
  if (!write) return write.failure();
  for (int64_t number : numbers) {
    Result<void> written =
        done(write->run(key_base + number, sqlite::Blob{lists.at(number).bytes}));
    if (!written) return written;
  }
  return {};
}

}  // namespace

Result<void> prepare(sqlite::Database& db, int64_t block_rows) {
  if (Result<void> made = db.exec(kTables); !made) return made;
  (void)db.exec(kAddFormat);  // fails once the column is there
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db);
  if (!transaction) return transaction.failure();
  Result<sqlite::Statement> state = db.prepare(kNewState);
  if (!state) return state.failure();
  if (Result<void> made = done(state->run(block_rows, kListFormat)); !made) return made;
  const bool made = sqlite3_changes(db.raw()) != 0;
  Result<sqlite::Statement> format = db.prepare(kReadFormat);
  if (!format) return format.failure();
  if (Result<sqlite::Step> step = format->step(); !step) return step.failure();
  const bool earlier = format->column_int64(0) < kListFormat;
  format->reset();
  if (earlier) {
    if (Result<void> aside = db.exec(kPutAside); !aside) return aside;
    if (Result<void> made = db.exec(kTables); !made) return made;
    if (Result<void> emptied = db.exec(kStartAgain); !emptied) return emptied;
    Result<sqlite::Statement> set = db.prepare(kSetFormat);
    if (!set) return set.failure();
    if (Result<void> written = done(set->run(kListFormat)); !written) return written;
  }
  if (made || earlier) {
    if (Result<void> fill = db.exec(kFillOlderRows); !fill) return fill;
  }
  return transaction->commit();
}

Result<bool> keeps_tables_put_aside(sqlite::Database& db) {
  Result<sqlite::Statement> stmt = db.prepare(kAsideLeft);
  if (!stmt) return stmt.failure();
  if (Result<sqlite::Step> step = stmt->step(); !step) return step.failure();
  return stmt->column_int64(0) != 0;
}

namespace {

// Deletes up to `most` rows of each table put aside, and drops those left empty; whether any
// is left.
Result<bool> empty_tables_put_aside(sqlite::Database& db, int64_t most) {
  Result<bool> left = keeps_tables_put_aside(db);
  if (!left || !*left) return left;
  bool more = false;
  for (const char* table : kPutAsideTables) {
    const std::string name(table);
    Result<sqlite::Statement> rows = db.prepare(
        "DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name + " LIMIT ?1)");
    if (!rows) continue;  // gone already
    if (Result<void> deleted = done(rows->run(most)); !deleted) return deleted.failure();
    if (sqlite3_changes(db.raw()) == most) {
      more = true;
    } else if (Result<void> dropped = db.exec("DROP TABLE " + name); !dropped) {
      return dropped.failure();
    }
  }
  return more;
}

}  // namespace

Result<std::optional<State>> read_state(sqlite::Database& db) {
  Result<sqlite::Statement> stmt = db.prepare(kReadState);
  if (!stmt) return std::optional<State>();  // a file of an earlier version, read elsewhere
  Result<sqlite::Step> step = stmt->step();
  if (!step) return step.failure();
  if (*step == sqlite::Step::kDone) return std::optional<State>();
  State state{stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2),
              stmt->column_int64(3), stmt->column_int64(4), stmt->column_int64(5)};
  if (state.block_rows <= 0 || state.merged < 0 ||
      state.merged >= (int64_t(1) << kBlockBits) / kGroupBlocks * kGroupBlocks) {
    return std::optional<State>();
  }
  return std::optional<State>(state);
}

std::vector<Run> runs_of(const State& state) {
  std::vector<Run> runs;
  const int64_t groups = state.merged / kGroupBlocks;
  const int64_t group_rows = kGroupBlocks * state.block_rows;
  for (int64_t group = 0; group < groups; ++group) {
    runs.push_back(Run{group_key(group), group * group_rows, group_rows});
  }
  for (int64_t block = groups * kGroupBlocks; block < state.merged; ++block) {
    runs.push_back(Run{block_key(block), block * state.block_rows, state.block_rows});
  }
  return runs;
}

int64_t run_index_of(const State& state, int64_t block) {
  if (block < 0 || block >= state.merged) return -1;
  const int64_t grouped = state.merged / kGroupBlocks * kGroupBlocks;
  if (block < grouped) return block / kGroupBlocks;
  return grouped / kGroupBlocks + (block - grouped);
}

Run run_of(const State& state, int64_t row) {
  const int64_t block = row / state.block_rows;
  if (block < state.merged / kGroupBlocks * kGroupBlocks) {
    const int64_t group = block / kGroupBlocks;
    return Run{group_key(group), group * kGroupBlocks * state.block_rows,
               kGroupBlocks * state.block_rows};
  }
  return Run{block_key(block), block * state.block_rows, state.block_rows};
}

Result<sqlite::Statement*> Writer::statement(sqlite::Database& db,
                                             std::optional<sqlite::Statement>& slot,
                                             std::string_view sql) {
  if (!slot) {
    Result<sqlite::Statement> made = db.prepare(sql);
    if (!made) return made.failure();
    slot.emplace(std::move(*made));
  }
  return &*slot;
}

Result<State*> Writer::state(sqlite::Database& db) {
  if (!state_) {
    Result<std::optional<State>> read = read_state(db);
    if (!read) return read.failure();
    if (!*read) return fail("the memory's word index has no state");
    state_ = **read;
    merged_at_start_ = state_->merged;
  }
  return &*state_;
}

Result<int64_t> Writer::number_of(sqlite::Database& db, std::string_view word) {
  if (auto it = numbers_.find(word); it != numbers_.end()) return it->second;
  if (auto it = pending_.find(word); it != pending_.end()) return it->second;
  Result<sqlite::Statement*> find = statement(db, find_word_, kFindWord);
  if (!find) return find.failure();
  Result<sqlite::Step> step = (*find)->run(sqlite::Blob{word});
  if (!step) return step.failure();
  int64_t number = 0;
  if (*step == sqlite::Step::kRow) {
    number = (*find)->column_int64(0);
    (void)(*find)->reset();
  } else {
    Result<sqlite::Statement*> add = statement(db, add_word_, kAddWord);
    if (!add) return add.failure();
    if (Result<void> added = done((*add)->run(sqlite::Blob{word})); !added) {
      return added.failure();
    }
    number = db.last_insert_rowid();
  }
  if (number <= 0 || number > kWordMask) return fail("the memory's word list is full");
  pending_.emplace(std::string(word), number);
  return number;
}

void Writer::settle(bool committed) {
  if (committed) {
    // Bounded: a store of a year holds millions of words, mostly misread ones seen once.
    if (numbers_.size() + pending_.size() > (size_t(1) << 18)) numbers_.clear();
    numbers_.merge(pending_);
  }
  pending_.clear();
  state_.reset();
  rows_added_ = tokens_added_ = 0;
}

namespace {

struct Cutting {
  Writer* writer;
  sqlite::Database* db;
  std::vector<int64_t>* numbers;
  int64_t tokens = 0;
  std::optional<Failure> failure;
  Result<int64_t> (*number_of)(Writer*, sqlite::Database&, std::string_view);
};

}  // namespace

Result<void> Writer::add(sqlite::Database& db, int64_t id, std::string_view text,
                         std::string_view title, std::string_view app) {
  if (!cutter_) {
    Result<WordCutter> made = WordCutter::of(db);
    if (!made) return made.failure();
    cutter_.emplace(std::move(*made));
  }
  Result<State*> current = state(db);
  if (!current) return current.failure();
  // Every token's word number, then each word once with its count, ascending by number.
  tokens_.clear();
  Cutting cutting{this,
                  &db,
                  &tokens_,
                  0,
                  std::nullopt,
                  [](Writer* writer, sqlite::Database& db, std::string_view word) {
                    return writer->number_of(db, word);
                  }};
  for (std::string_view column : {text, title, app}) {
    Result<void> cut = cutter_->cut(
        column, false, &cutting, [](void* context, std::string_view word, bool colocated) {
          auto* cutting = static_cast<Cutting*>(context);
          if (cutting->failure) return;
          Result<int64_t> number = cutting->number_of(cutting->writer, *cutting->db, word);
          if (!number) {
            cutting->failure = number.failure();
            return;
          }
          cutting->numbers->push_back(*number);
          if (!colocated) ++cutting->tokens;
        });
    if (!cut) return cut;
    if (cutting.failure) return *cutting.failure;
  }
  std::sort(tokens_.begin(), tokens_.end());
  counts_.clear();
  for (int64_t number : tokens_) {
    if (!counts_.empty() && counts_.back().first == number) {
      ++counts_.back().second;
    } else {
      counts_.emplace_back(number, 1);
    }
  }
  ++rows_added_;
  tokens_added_ += cutting.tokens;
  // A row in a block already in runs (the newest rows went, and their ids are given again) goes
  // into its run's lists at once.
  if (id < (*current)->merged_rows()) return add_to_run(db, **current, id, counts_);
  Result<sqlite::Statement*> row = statement(db, add_row_, kAddRow);
  if (!row) return row.failure();
  const std::string terms = encode_row(counts_);
  return done((*row)->run(id, cutting.tokens, sqlite::Blob{terms}));
}

Result<void> Writer::add_to_run(sqlite::Database& db, const State& state, int64_t id,
                                const std::vector<std::pair<int64_t, uint32_t>>& words) {
  const Run run = run_of(state, id);
  const int64_t block = id / state.block_rows;
  Result<sqlite::Statement> read = db.prepare(kReadList);
  if (!read) return read.failure();
  Result<sqlite::Statement> write = db.prepare(kWriteList);
  if (!write) return write.failure();
  Result<sqlite::Statement> blocks = db.prepare(kWordBlocks);
  if (!blocks) return blocks.failure();
  Result<sqlite::Statement> note = db.prepare(kAddBlock);
  if (!note) return note.failure();
  std::string noted;
  put_varint(noted, uint64_t(block));
  std::vector<std::pair<int64_t, uint32_t>> rows;
  for (const auto& [number, count] : words) {
    Result<std::vector<int64_t>> known = read_blocks(*blocks, number);
    if (!known) return known.failure();
    if (std::find(known->begin(), known->end(), block) == known->end()) {
      if (Result<void> added = done(note->run(number, sqlite::Blob{noted})); !added) return added;
    }
    const int64_t key = run.key_base + number;
    Result<sqlite::Step> step = read->run(key);
    if (!step) return step.failure();
    rows.clear();
    if (*step == sqlite::Step::kRow && !decode_list(read->column_bytes(0), run.first_row, rows)) {
      return damaged();
    }
    auto at = std::lower_bound(rows.begin(), rows.end(), std::make_pair(id, uint32_t(0)));
    if (at != rows.end() && at->first == id) {
      at->second = count;
    } else {
      rows.insert(at, {id, count});
    }
    const std::string list = encode_list(rows, run.first_row);
    if (Result<void> written = done(write->run(key, sqlite::Blob{list})); !written) return written;
  }
  return {};
}

Result<void> Writer::finish(sqlite::Database& db) {
  return finish(db, std::numeric_limits<int64_t>::max());
}

Result<void> Writer::finish(sqlite::Database& db, int64_t most_blocks) {
  Result<State*> current = state(db);
  if (!current) return current.failure();
  State& state = **current;
  if (rows_added_ != 0 || tokens_added_ != 0) {
    Result<sqlite::Statement> totals = db.prepare(kAddTotals);
    if (!totals) return totals.failure();
    if (Result<void> added = done(totals->run(rows_added_, tokens_added_)); !added) return added;
    state.rows += rows_added_;
    state.tokens += tokens_added_;
    rows_added_ = tokens_added_ = 0;
  }
  Result<sqlite::Statement> last = db.prepare(kLastRow);
  if (!last) return last.failure();
  if (Result<sqlite::Step> step = last->step(); !step) return step.failure();
  if (last->column_type(0) == SQLITE_NULL) return {};
  const int64_t last_row = last->column_int64(0);
  // A block is closed once a later one has a row (rows only ever come with higher ids) and none
  // of its rows is still to be filled in.
  for (int64_t blocks = 0;
       blocks < most_blocks && (state.merged + 1) * state.block_rows <= last_row &&
       (state.filled() || (state.merged + 1) * state.block_rows <= state.fill_from) &&
       state.merged + 1 < (int64_t(1) << kBlockBits);
       ++blocks) {
    if (Result<void> merged = merge_block(db, state, state.merged); !merged) return merged;
    ++state.merged;
    if (state.merged % kGroupBlocks == 0) {
      if (Result<void> merged = merge_group(db, state, state.merged / kGroupBlocks - 1); !merged) {
        return merged;
      }
    }
  }
  if (state.merged == merged_at_start_) return {};
  Result<sqlite::Statement> set = db.prepare(kSetMerged);
  if (!set) return set.failure();
  merged_at_start_ = state.merged;
  return done(set->run(state.merged));
}

Result<void> Writer::merge_block(sqlite::Database& db, const State& state, int64_t block) {
  const int64_t first = block * state.block_rows;
  Result<sqlite::Statement> rows = db.prepare(kBlockRows);
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind_all(first, first + state.block_rows); !bound) return bound;
  std::unordered_map<int64_t, List> lists;
  std::vector<std::pair<int64_t, uint32_t>> words;
  Result<void> read = rows->each_row([&]() -> Result<void> {
    const int64_t id = rows->column_int64(0);
    if (!decode_row(rows->column_bytes(1), words)) return damaged();
    for (const auto& [number, count] : words) {
      lists.try_emplace(number, List{std::string(), first - 1}).first->second.add(id, count);
    }
    return {};
  });
  if (!read) return read;
  if (Result<void> written = write_lists(db, block_key(block), lists); !written) return written;
  // Each word notes the block, so that a search reads only the runs that hold it.
  Result<sqlite::Statement> note = db.prepare(kAddBlock);
  if (!note) return note.failure();
  std::string noted;
  put_varint(noted, uint64_t(block));
  for (const auto& entry : lists) {
    if (Result<void> added = done(note->run(entry.first, sqlite::Blob{noted})); !added) {
      return added;
    }
  }
  Result<sqlite::Statement> drop = db.prepare(kDropRows);
  if (!drop) return drop.failure();
  return done(drop->run(first, first + state.block_rows));
}

Result<void> Writer::merge_group(sqlite::Database& db, const State& state, int64_t group) {
  const int64_t first_block = group * kGroupBlocks;
  const int64_t first = first_block * state.block_rows;
  const int64_t from = block_key(first_block), to = block_key(first_block + kGroupBlocks);
  Result<sqlite::Statement> lists = db.prepare(kRangeLists);
  if (!lists) return lists.failure();
  if (Result<void> bound = lists->bind_all(from, to); !bound) return bound;
  // Blocks come in ascending order, so each word's rows are appended in order.
  std::unordered_map<int64_t, List> merged;
  Result<void> read = lists->each_row([&]() -> Result<void> {
    const int64_t key = lists->column_int64(0);
    const int64_t block = key >> kWordBits;
    List& list = merged.try_emplace(key & kWordMask, List{std::string(), first - 1}).first->second;
    const bool whole = for_each_in_list(lists->column_bytes(1), block * state.block_rows,
                                        [&](int64_t row, uint32_t count) {
                                          list.add(row, count);
                                          return true;
                                        });
    if (!whole) return damaged();
    return {};
  });
  if (!read) return read;
  Result<sqlite::Statement> clear = db.prepare(kDeleteRange);
  if (!clear) return clear.failure();
  if (Result<void> cleared = done(clear->run(from, to)); !cleared) return cleared;
  return write_lists(db, group_key(group), merged);
}

Result<void> Writer::remove(sqlite::Database& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  Result<State*> current = state(db);
  if (!current) return current.failure();
  const State& state = **current;
  Result<sqlite::Statement> row = db.prepare(kRowTokens);
  if (!row) return row.failure();
  Result<sqlite::Statement> indexed = db.prepare(kIndexedSize);
  if (!indexed) return indexed.failure();
  Result<sqlite::Statement> drop = db.prepare(kDeleteRow);
  if (!drop) return drop.failure();
  // The rows each run loses, by the run's first row: the run's lists hold their words.
  std::map<int64_t, std::pair<Run, std::vector<int64_t>>> losses;
  int64_t rows = 0, tokens = 0;
  for (int64_t id : ids) {
    // A row in a run is in the term index where FTS5 has it; any other row where it has words
    // of its own here.
    const bool in_run = id < state.merged_rows();
    sqlite::Statement& size = in_run ? *indexed : *row;
    Result<sqlite::Step> step = size.run(id);
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) continue;
    const int64_t row_tokens =
        in_run ? size_record_total(size.column_bytes(0)) : size.column_int64(0);
    if (row_tokens < 0) return damaged();
    tokens += row_tokens;
    ++rows;
    (void)size.reset();
    if (in_run) {
      const Run run = run_of(state, id);
      losses.try_emplace(run.first_row, run, std::vector<int64_t>())
          .first->second.second.push_back(id);
    }
    // (A file of an earlier version keeps the words of rows in runs too.)
    if (Result<void> dropped = done(drop->run(id)); !dropped) return dropped;
  }
  for (const auto& [first, loss] : losses) {
    if (Result<void> taken = take_out(db, loss.first, loss.second); !taken) return taken;
  }
  rows_added_ -= rows;
  tokens_added_ -= tokens;
  return {};
}

Result<void> Writer::take_out(sqlite::Database& db, const Run& run,
                              const std::vector<int64_t>& gone) {
  const int64_t from = run.key_base, to = run.key_base + (int64_t(1) << kWordBits);
  Result<sqlite::Statement> left = db.prepare(kIndexedRows);  // before FTS5's rows go
  if (!left) return left.failure();
  Result<sqlite::Step> step = left->run(run.first_row, run.first_row + run.rows);
  if (!step) return step.failure();
  if (left->column_int64(0) == int64_t(gone.size())) {  // no row of the run is left
    Result<sqlite::Statement> clear = db.prepare(kDeleteRange);
    if (!clear) return clear.failure();
    return done(clear->run(from, to));
  }
  Result<sqlite::Statement> lists = db.prepare(kRangeLists);
  if (!lists) return lists.failure();
  if (Result<void> bound = lists->bind_all(from, to); !bound) return bound;
  // The lists that lost rows, as they are to be written (empty: the list goes).
  std::vector<std::pair<int64_t, std::string>> changed;
  Result<void> read = lists->each_row([&]() -> Result<void> {
    List kept{std::string(), run.first_row - 1};
    size_t at = 0;  // `gone` ascends, as the list does
    bool lost = false;
    const bool whole =
        for_each_in_list(lists->column_bytes(1), run.first_row, [&](int64_t row, uint32_t count) {
          while (at < gone.size() && gone[at] < row) ++at;
          if (at < gone.size() && gone[at] == row) {
            lost = true;
          } else {
            kept.add(row, count);
          }
          return true;
        });
    if (!whole) return damaged();
    if (lost) changed.emplace_back(lists->column_int64(0), std::move(kept.bytes));
    return {};
  });
  if (!read) return read;
  Result<sqlite::Statement> write = db.prepare(kWriteList);
  if (!write) return write.failure();
  Result<sqlite::Statement> erase = db.prepare(kDeleteList);
  if (!erase) return erase.failure();
  for (const auto& [key, bytes] : changed) {
    Result<void> written =
        bytes.empty() ? done(erase->run(key)) : done(write->run(key, sqlite::Blob{bytes}));
    if (!written) return written;
  }
  return {};
}

Result<bool> Writer::fill(sqlite::Database& db, int64_t most, const RowSource& rows) {
  Result<State*> current = state(db);
  if (!current) return current.failure();
  State& state = **current;
  if (!state.filled()) {
    Result<int64_t> next = rows(state.fill_from, state.fill_to, most);
    if (!next) return next.failure();
    state.fill_from = *next;
    Result<sqlite::Statement> set = db.prepare(kSetFill);
    if (!set) return set.failure();
    if (Result<void> written = done(set->run(state.fill_from)); !written) return written.failure();
  }
  // A few blocks a step, so that no step holds the store long.
  if (Result<void> finished = finish(db, kMergesAtOnce); !finished) return finished.failure();
  Result<bool> aside = empty_tables_put_aside(db, most);
  if (!aside) return aside.failure();
  if (*aside) return true;
  if (!state.filled()) return true;
  Result<sqlite::Statement> last = db.prepare(kLastRow);
  if (!last) return last.failure();
  if (Result<sqlite::Step> step = last->step(); !step) return step.failure();
  return last->column_type(0) != SQLITE_NULL &&
         (state.merged + 1) * state.block_rows <= last->column_int64(0);
}

Result<void> Writer::erase(sqlite::Database& db) {
  numbers_.clear();
  settle(false);
  find_word_.reset();  // no statement of this connection may be open while the file is vacuumed
  add_word_.reset();
  add_row_.reset();
  return db.exec(kEraseAll);
}

Result<void> Reader::follow(sqlite::Database& db, const State& state, int64_t through) {
  state_ = state;
  const int64_t from = state.merged_rows();
  if (from != tail_from_) {  // rows went into runs
    size_t keep = 0;
    while (keep < tail_rows_.size() && tail_rows_[keep].id < from) ++keep;
    if (keep == tail_rows_.size()) {
      tail_rows_.clear();
      tail_words_.clear();
    } else if (keep > 0) {
      const size_t first_word = tail_rows_[keep].begin;
      tail_rows_.erase(tail_rows_.begin(), tail_rows_.begin() + ptrdiff_t(keep));
      tail_words_.erase(tail_words_.begin(), tail_words_.begin() + ptrdiff_t(first_word));
      for (TailRow& row : tail_rows_) {
        row.begin -= first_word;
        row.end -= first_word;
      }
    }
    tail_from_ = from;
    tail_through_ = std::max(tail_through_, from - 1);
  }
  if (tail_through_ >= through) return {};
  Result<sqlite::Statement> rows = db.prepare(kRowsAfter);
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind_all(tail_through_, through); !bound) return bound;
  std::vector<std::pair<int64_t, uint32_t>> words;
  return rows->each_row([&]() -> Result<void> {
    const int64_t id = rows->column_int64(0);
    if (!decode_row(rows->column_bytes(1), words)) return damaged();
    TailRow row{id, tail_words_.size(), 0};
    for (const auto& [number, count] : words) {
      if (number >= (int64_t(1) << kWordBits) || count >= kTailCountLimit) return damaged();
      tail_words_.push_back(uint64_t(number) << kTailCountBits | count);
    }
    row.end = tail_words_.size();
    tail_rows_.push_back(row);
    tail_through_ = id;
    return {};
  });
}

void Reader::forget() {
  tail_rows_.clear();
  tail_words_.clear();
  tail_from_ = tail_through_ = -1;
}

std::vector<Reader::Slice> Reader::slices(size_t parts) const {
  const std::vector<Run> runs = runs_of(*state_);
  std::vector<Slice> slices(parts);
  size_t run = 0;
  for (size_t c = 0; c < parts; ++c) {
    slices[c].first_run = run;
    const int64_t until = state_->merged_rows() * int64_t(c + 1) / int64_t(parts);
    while (run < runs.size() && (c + 1 == parts || runs[run].first_row < until)) ++run;
    slices[c].end_run = run;
    slices[c].tail = c + 1 == parts;
  }
  return slices;
}

namespace {

// The bytes that start the ranges of a short prefix's words after the first (which holds the
// prefix itself and what follows it below '0'), for words as the tokenizer folds them: digits,
// small letters in about even shares of common words, then all else.
constexpr std::string_view kRangeStarts = "0acegilnpstuw\x80";
constexpr size_t kMostCutBytes = 3;

// The text after the last one that starts with `word`; empty when there is none (it is all 0xff
// bytes).
std::string after_all(const std::string& word) {
  std::string next = word;
  while (!next.empty() && static_cast<uint8_t>(next.back()) == 0xff) next.pop_back();
  if (!next.empty()) next.back() = static_cast<char>(static_cast<uint8_t>(next.back()) + 1);
  return next;
}

}  // namespace

size_t Reader::ranges_of(const std::string& word) {
  if (word.size() > kMostCutBytes || after_all(word).size() != word.size()) return 1;
  return kRangeStarts.size() + 1;
}

Outcome<Reader::Prefix> Reader::prefix(sqlite::Database& db, const std::string& word) const {
  return prefix(db, word, ranges_of(word) == 1 ? 0 : SIZE_MAX);
}

Outcome<Reader::Prefix> Reader::prefix(sqlite::Database& db, const std::string& word,
                                       size_t range) const {
  // Every word that starts with it is a range of the word list: from it to the next text of its
  // length; a range of its own, the part of that from one of its starts to the next.
  const bool whole_range = range == SIZE_MAX || ranges_of(word) == 1;
  std::string from = word, next = after_all(word);
  if (!whole_range) {
    if (range > 0) from = word + kRangeStarts[range - 1];
    if (range < kRangeStarts.size()) next = word + kRangeStarts[range];
  }
  Result<sqlite::Statement> words = db.prepare(next.empty() ? kWordsFrom : kWordsBetween);
  if (!words) return words.failure();
  Result<void> bound = next.empty() ? words->bind_all(sqlite::Blob{from})
                                    : words->bind_all(sqlite::Blob{from}, sqlite::Blob{next});
  if (!bound) return bound.failure();
  Prefix prefix;
  prefix.runs = runs_of(*state_);
  prefix.in_run.resize(prefix.runs.size());
  std::vector<int64_t> blocks;
  bool whole = true;
  Result<void> read = words->each_row([&] {
    const int64_t number = words->column_int64(0);
    prefix.numbers.push_back(number);
    blocks.clear();
    whole = decode_blocks(words->column_bytes(1), blocks);
    for (int64_t block : blocks) {
      const int64_t run = run_index_of(*state_, block);
      if (run < 0) continue;
      std::vector<int64_t>& here = prefix.in_run[size_t(run)];
      if (here.empty() || here.back() != number) here.push_back(number);
    }
    return whole;
  });
  if (!read) return read.failure();
  if (!whole) return kByStatement;  // damaged: the statement answers from FTS5's own index
  std::sort(prefix.numbers.begin(), prefix.numbers.end());
  return prefix;
}

Reader::Prefix Reader::joined(std::vector<Prefix>& ranges) {
  Prefix whole;
  if (ranges.empty()) return whole;
  whole.runs = std::move(ranges[0].runs);
  whole.in_run.resize(whole.runs.size());
  for (Prefix& range : ranges) {
    whole.numbers.insert(whole.numbers.end(), range.numbers.begin(), range.numbers.end());
    for (size_t r = 0; r < range.in_run.size() && r < whole.in_run.size(); ++r) {
      whole.in_run[r].insert(whole.in_run[r].end(), range.in_run[r].begin(), range.in_run[r].end());
    }
  }
  std::sort(whole.numbers.begin(), whole.numbers.end());
  return whole;
}

Result<sqlite::Statement> Reader::list_reader(sqlite::Database& db) {
  return db.prepare(kReadList);
}

Result<std::string_view> Reader::list(sqlite::Statement& reader, int64_t key) {
  Result<sqlite::Step> step = reader.run(key);
  if (!step) return step.failure();
  if (*step == sqlite::Step::kDone) return std::string_view();
  return reader.column_bytes(0);
}

}  // namespace tolvy::store::term_index
