#include "store/internal/ranked_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_map>

#include "store/internal/stored_text.h"

namespace tolvy::store {
namespace {

// A tail row's word: its number above, its count in the low bits.
constexpr int kTailCountBits = 64 - term_index::kWordBits;
constexpr uint64_t kTailCountLimit = uint64_t(1) << kTailCountBits;

constexpr const char* kFunctionName = "tolvy_ranked_hit";
constexpr const char* kWholeFunctionName = "tolvy_ranked_all";
constexpr const char* kPointerType = "tolvy_ranked_hit";

// One phrase's pass through the index: every matching row into `into`. Unsure when a row's size
// was not copied or rows came out of order: the statement answers then.
struct Pass {
  const std::vector<int32_t>* tokens = nullptr;
  RankedSearch::Postings* into = nullptr;
  bool unsure = false;
};

// One matching row of a pass: its count of the phrase, kept under its row id.
int ranked_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  auto* pass = static_cast<Pass*>(data);
  uint32_t freq = 0;
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  int rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset);
  if (rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) ++freq;
  const int64_t rowid = api->xRowid(fts);
  if (rowid < 0) {
    ++pass->into->elsewhere;
  } else if (static_cast<uint64_t>(rowid) >= pass->tokens->size() ||
             (*pass->tokens)[size_t(rowid)] < 0 || !pass->into->add(uint32_t(rowid), freq)) {
    pass->unsure = true;
  }
  return SQLITE_OK;
}

// Called for every row that matches the phrase, when the statement steps through the rows.
void ranked_hit(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                sqlite3_value** values) {
  auto* pass =
      nval > 0 ? static_cast<Pass*>(sqlite3_value_pointer(values[0], kPointerType)) : nullptr;
  if (pass == nullptr) return sqlite3_result_error(ctx, "no pass", -1);
  int rc = ranked_row(api, fts, pass);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, 0);  // no row comes out: the whole pass is one step
}

// A whole pass is walked by FTS5 itself from the first match's call (ranked_row for each row):
// no statement step per row.
void ranked_all(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                sqlite3_value** values) {
  auto* pass =
      nval > 0 ? static_cast<Pass*>(sqlite3_value_pointer(values[0], kPointerType)) : nullptr;
  if (pass == nullptr) return sqlite3_result_error(ctx, "no pass", -1);
  const int rc = api->xQueryPhrase(fts, 0, pass, ranked_row);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, 0);
}

void put_varint(std::vector<uint8_t>& out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// A varint of the term index: most are one byte.
inline bool next_varint(const uint8_t*& at, const uint8_t* end, uint64_t* value) {
  if (at < end && *at < 0x80) {
    *value = *at++;
    return true;
  }
  return term_index::get_varint(at, end, value);
}

inline uint32_t get_varint(const uint8_t*& at) {
  uint32_t value = *at & 0x7f;
  for (int shift = 7; *at++ & 0x80; shift += 7) value |= uint32_t(*at & 0x7f) << shift;
  return value;
}

// A row's share of its bm25 score before the phrase's weight: FTS5's own constants and
// operations, so that the scores come out bit for bit the same. The share depends on the row's
// size and the phrase's count in it alone, so for the usual sizes and counts it is worked out
// once a search and looked up.
class Bm25 {
 public:
  Bm25(double avgdl, int32_t largest) : avgdl_(avgdl) {
    if (largest < 0 || largest >= kSizes) return;
    sizes_ = size_t(largest) + 1;
    shares_.resize(sizes_ * kCounts);
    for (size_t tokens = 0; tokens < sizes_; ++tokens) {
      const double length = term(int32_t(tokens));
      for (size_t freq = 0; freq < kCounts; ++freq) {
        shares_[freq * sizes_ + tokens] = share_of(double(freq), length);
      }
    }
  }

  double share(uint32_t freq, int32_t tokens) const {
    if (freq < kCounts && size_t(tokens) < sizes_) return shares_[freq * sizes_ + size_t(tokens)];
    return share_of(double(freq), term(tokens));
  }

 private:
  static constexpr int32_t kSizes = 4096;
  static constexpr size_t kCounts = 16;
  static constexpr double k1 = 1.2;
  static constexpr double b = 0.75;
  double term(int32_t tokens) const {
    double D = static_cast<double>(tokens);
    return k1 * (1 - b + b * D / avgdl_);
  }
  static double share_of(double freq, double length) {
    return (freq * (k1 + 1.0)) / (freq + length);
  }
  double avgdl_;
  size_t sizes_ = 0;
  std::vector<double> shares_;
};

// The rows some phrase matched: listed while they are few; past that, every row of the table is
// looked at instead (a common word matches most of them, and the list would cost more memory
// than the scores themselves).
struct Touched {
  std::vector<uint32_t> ids;
  bool all = false;
  size_t most = 0;  // the longest list before every row counts
};

// Adds the weighted share of each match of one part of a phrase's matches (its steps from row 0)
// to its row's score, as add_scores() below does for all of them.
void score_part(const std::vector<uint8_t>& part, double idf, const Bm25& bm25,
                const std::vector<int32_t>& tokens, std::vector<double>& scores, Touched& touched) {
  const size_t frames = scores.size();
  double* score_of = scores.data();
  uint32_t rowid = 0;
  for (const uint8_t *at = part.data(), *end = at + part.size(); at < end;) {
    rowid += get_varint(at);
    const uint32_t freq = get_varint(at);
    if (rowid >= frames) continue;  // no frame
    double& score = score_of[rowid];
    if (score < 0) {
      score = 0.0;
      if (!touched.all) {
        touched.ids.push_back(rowid);
        touched.all = touched.ids.size() > touched.most;
      }
    }
    score += idf * bm25.share(freq, tokens[rowid]);
  }
}

// Adds each match's weighted share to its row's score (-1 for a row no phrase matched yet, which
// is then noted in `touched`); matches beyond the frames are counted elsewhere.
void add_scores(const RankedSearch::Postings& postings, double idf, const Bm25& bm25,
                const std::vector<int32_t>& tokens, std::vector<double>& scores, Touched& touched) {
  score_part(postings.bytes, idf, bm25, tokens, scores, touched);
  for (const std::vector<uint8_t>& part : postings.more) {
    score_part(part, idf, bm25, tokens, scores, touched);
  }
}

// A better row first: lower rank, then lower id.
struct Ranked {
  double rank;
  int64_t id;
  bool operator<(const Ranked& other) const {
    return rank < other.rank || (rank == other.rank && id < other.id);
  }
};

// SQLite's variable-length integer at `*at`, moving past it; false when the record ends first.
bool read_varint(std::string_view record, size_t* at, uint64_t* value) {
  *value = 0;
  for (int byte = 0;; ++byte) {
    if (*at >= record.size()) return false;
    const auto c = static_cast<uint8_t>(record[(*at)++]);
    if (byte == 8) {
      *value = (*value << 8) | c;
      return true;
    }
    *value = (*value << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) return true;
  }
}

// The sum of the varints of an FTS5 size record, one per column; -1 when it is malformed.
int32_t size_record_total(std::string_view record, int columns) {
  int64_t total = 0;
  size_t at = 0;
  for (int column = 0; column < columns; ++column) {
    uint64_t value = 0;
    if (!read_varint(record, &at, &value)) return -1;
    total += static_cast<int32_t>(static_cast<uint32_t>(value));  // read as FTS5 does, 32 bits
  }
  if (at != record.size() || total < 0 || total > INT32_MAX) return -1;
  return static_cast<int32_t>(total);
}

constexpr int kIndexedColumns = 3;  // text, title, app

Result<int64_t> max_id_of(sqlite::Database& db, const char* sql) {
  Result<sqlite::Statement> top = db.prepare(sql);
  if (!top) return top.failure();
  Result<sqlite::Step> step = top->step();
  if (!step) return step.failure();
  return top->column_int64(0);
}

constexpr const char* kMaxFrameId = "SELECT max(id) FROM frames";
constexpr const char* kMaxIndexId = "SELECT max(id) FROM frames_fts_docsize";
constexpr int64_t kMaxDenseId = int64_t(1) << 25;

Result<bool> ids_are_dense(sqlite::Database& db) {
  for (const char* sql : {kMaxFrameId, kMaxIndexId}) {
    Result<int64_t> top = max_id_of(db, sql);
    if (!top) return top.failure();
    if (*top > kMaxDenseId) return false;
  }
  return true;
}

// The index's row count and total size in tokens from its averages record, as FTS5 reads them
// for bm25; none when the record is missing or cut short.
struct Totals {
  int64_t rows = 0;
  int64_t tokens = 0;
};
Result<std::optional<Totals>> index_totals(sqlite::Database& db) {
  Result<sqlite::Statement> stmt = db.prepare("SELECT block FROM frames_fts_data WHERE id=1");
  if (!stmt) return stmt.failure();
  Result<sqlite::Step> step = stmt->step();
  if (!step) return step.failure();
  if (*step == sqlite::Step::kDone || stmt->column_type(0) != SQLITE_BLOB) {
    return std::optional<Totals>();
  }
  const std::string_view record = stmt->column_bytes(0);
  Totals totals;
  size_t at = 0;
  uint64_t value = 0;
  if (!record.empty()) {
    if (!read_varint(record, &at, &value)) return std::optional<Totals>();
    totals.rows = static_cast<int64_t>(value);
    for (int column = 0; column < kIndexedColumns && at < record.size(); ++column) {
      if (!read_varint(record, &at, &value)) return std::optional<Totals>();
      totals.tokens += static_cast<int64_t>(value);
    }
  }
  return std::optional<Totals>(totals);
}

size_t bytes_of(const std::string& phrase, const RankedSearch::Postings& postings) {
  size_t bytes = phrase.size() + postings.bytes.capacity() + sizeof(postings) + 64;
  for (const std::vector<uint8_t>& part : postings.more) bytes += part.capacity() + sizeof(part);
  return bytes;
}

}  // namespace

bool RankedSearch::Postings::add(uint32_t rowid, uint32_t freq) {
  if (count > 0 && rowid <= last_rowid) return false;
  const uint32_t step = rowid - last_rowid;
  std::vector<uint8_t>& last = more.empty() ? bytes : more.back();
  if (step < 0x80 && freq < 0x80) {
    last.push_back(static_cast<uint8_t>(step));
    last.push_back(static_cast<uint8_t>(freq));
  } else {
    put_varint(last, step);
    put_varint(last, freq);
  }
  last_rowid = rowid;
  ++count;
  return true;
}

bool RankedSearch::Postings::append(Postings&& part) {
  if (part.count == 0) return true;
  if (count == 0) {
    *this = std::move(part);
    return true;
  }
  const uint8_t* at = part.bytes.data();
  if (get_varint(at) <= last_rowid) return false;
  more.push_back(std::move(part.bytes));
  for (std::vector<uint8_t>& later : part.more) more.push_back(std::move(later));
  count += part.count;
  last_rowid = part.last_rowid;
  elsewhere += part.elsewhere;
  return true;
}

void RankedSearch::clear() {
  tokens_.clear();
  index_rows_ = index_tokens_ = 0;
  max_index_id_ = 0;
  largest_tokens_ = 0;
  ts_.clear();
  app_.clear();
  app_names_.clear();
  app_ids_.clear();
  apps_copied_ = true;
  max_id_ = 0;
  clear_postings();
}

void RankedSearch::clear_postings() {
  postings_.clear();
  postings_bytes_ = 0;
  recent_ready_ = false;
  tail_rows_.clear();
  tail_words_.clear();
  tail_from_ = tail_through_ = -1;
}

Result<void> RankedSearch::refresh(sqlite::Database& db) {
  Result<int64_t> top = max_id_of(db, kMaxFrameId);
  if (!top) return top.failure();
  const int64_t max_id = *top;
  if (max_id < max_id_) clear();  // rows went away: copy the table anew
  if (max_id == max_id_) return {};
  // The first copy reads the time index alone, a small part of the table's pages; the
  // applications wait for the first search that filters by one. Later rows come from the table.
  const bool first = max_id_ == 0;
  Result<sqlite::Statement> rows =
      db.prepare(first ? "SELECT id,ts FROM frames INDEXED BY frames_ts WHERE id<=?1"
                       : "SELECT id,ts,app FROM frames WHERE id>?2 AND id<=?1 ORDER BY id");
  if (!rows) return rows.failure();
  if (Result<void> bound = first ? rows->bind_all(max_id) : rows->bind_all(max_id, max_id_);
      !bound) {
    return bound;
  }
  if (static_cast<uint64_t>(max_id) >= ts_.size()) {
    ts_.resize(static_cast<size_t>(max_id) + 1, std::numeric_limits<double>::quiet_NaN());
    app_.resize(ts_.size(), -1);
  }
  if (first) apps_copied_ = false;
  for (;;) {
    Result<sqlite::Step> step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = rows->column_int64(0);
    if (id < 0) continue;
    const int type = rows->column_type(1);
    // A time stored as text, a BLOB or NULL never lies within numeric bounds.
    ts_[size_t(id)] = type == SQLITE_FLOAT || type == SQLITE_INTEGER
                          ? rows->column_double(1)
                          : std::numeric_limits<double>::quiet_NaN();
    if (!first) copy_app(*rows, 2, id);
  }
  max_id_ = max_id;
  return {};
}

void RankedSearch::copy_app(const sqlite::Statement& row, int column, int64_t id) {
  if (row.column_type(column) == SQLITE_NULL) {
    app_[size_t(id)] = -1;
    return;
  }
  const std::string_view name = row.column_bytes(column);
  auto it = app_ids_.find(name);
  if (it == app_ids_.end()) {
    app_names_.emplace_back(name);
    it = app_ids_.emplace(app_names_.back(), int32_t(app_names_.size() - 1)).first;
  }
  app_[size_t(id)] = it->second;
}

Result<void> RankedSearch::copy_apps(sqlite::Database& db) {
  if (apps_copied_) return {};
  Result<sqlite::Statement> rows = db.prepare("SELECT id,app FROM frames WHERE id<=?1");
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind_all(max_id_); !bound) return bound;
  for (;;) {
    Result<sqlite::Step> step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = rows->column_int64(0);
    if (id >= 0 && size_t(id) < app_.size()) copy_app(*rows, 1, id);
  }
  apps_copied_ = true;
  return {};
}

Result<void> RankedSearch::refresh_sizes(sqlite::Database& db) {
  Result<int64_t> top = max_id_of(db, kMaxIndexId);
  if (!top) return top.failure();
  const int64_t max_id = *top;
  Result<sqlite::Step> step = sqlite::Step::kDone;
  if (max_id < max_index_id_) {  // rows went away
    tokens_.clear();
    index_rows_ = index_tokens_ = 0;
    max_index_id_ = 0;
    largest_tokens_ = 0;
    clear_postings();
  }
  if (max_id == max_index_id_) return {};
  Result<sqlite::Statement> rows =
      db.prepare("SELECT id,sz FROM frames_fts_docsize WHERE id>?1 ORDER BY id");
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind(1, max_index_id_); !bound) return bound;
  for (;;) {
    step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = rows->column_int64(0);
    if (id < 0 || id > max_id) continue;
    if (static_cast<uint64_t>(id) >= tokens_.size()) tokens_.resize(size_t(id) + 1, -1);
    const int32_t size = rows->column_type(1) == SQLITE_BLOB
                             ? size_record_total(rows->column_bytes(1), kIndexedColumns)
                             : -1;
    tokens_[size_t(id)] = size;
    largest_tokens_ = std::max(largest_tokens_, size);
    if (size >= 0) {
      ++index_rows_;
      index_tokens_ += size;
    }
  }
  max_index_id_ = max_id;
  return {};
}

Result<void> RankedSearch::sync_recent(sqlite::Database& db) {
  if (recent_ready_ && recent_through_ == max_index_id_) return {};
  const int64_t gap = max_index_id_ - recent_through_;
  // A burst of rows (an import) is read from the full index once instead.
  if (!recent_ready_ || gap > kRecentGap || recent_rows_ + gap > kRecentRows) {
    return restart_recent(db);
  }
  recent_ready_ = false;  // until the rows are in and checked: a failure starts it anew
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db);
  if (!transaction) return transaction.failure();
  Result<sqlite::Statement> rows =
      db.prepare("SELECT id,app,title,ztext FROM frames WHERE id>?1 AND id<=?2 ORDER BY id");
  if (!rows) return rows.failure();
  Result<sqlite::Statement> insert =
      db.prepare("INSERT INTO temp.tolvy_recent(rowid,text,title,app) VALUES (?1,?2,?3,?4)");
  if (!insert) return insert.failure();
  if (Result<void> bound = rows->bind_all(recent_through_, max_index_id_); !bound) return bound;
  int64_t added = 0;
  for (;; ++added) {
    Result<sqlite::Step> step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    // The text as it was given to the index: the stored form inflated, or its own bytes.
    const std::string_view ztext = rows->column_bytes(3);
    std::optional<std::string> text = inflate_text(ztext);
    if (Result<void> bound =
            insert->bind_all(rows->column_int64(0), std::nullopt, std::nullopt, std::nullopt);
        !bound) {
      return bound;
    }
    sqlite3_bind_text(insert->raw(), 2, text ? text->data() : ztext.data(),
                      int(text ? text->size() : ztext.size()), SQLITE_TRANSIENT);
    for (int column : {1, 2}) {
      if (rows->column_type(column) != SQLITE_NULL) {
        const std::string_view value = rows->column_bytes(column);
        sqlite3_bind_text(insert->raw(), column == 1 ? 4 : 3, value.data(), int(value.size()),
                          SQLITE_TRANSIENT);
      }
    }
    if (Result<sqlite::Step> done = insert->step(); !done) return done.failure();
  }
  if (Result<void> commit = transaction->commit(); !commit) return commit;
  // Each row must be the index's own: present in both or neither, of the same size.
  Result<sqlite::Statement> sizes =
      db.prepare("SELECT id,sz FROM temp.tolvy_recent_docsize WHERE id>?1 ORDER BY id");
  if (!sizes) return sizes.failure();
  if (Result<void> bound = sizes->bind_all(recent_through_); !bound) return bound;
  int64_t in_index = 0;
  for (int64_t id = recent_through_ + 1; id <= max_index_id_; ++id) {
    if (size_t(id) < tokens_.size() && tokens_[size_t(id)] >= 0) ++in_index;
  }
  bool same = in_index == added;
  while (same) {
    Result<sqlite::Step> step = sizes->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = sizes->column_int64(0);
    same = id > 0 && size_t(id) < tokens_.size() &&
           size_record_total(sizes->column_bytes(1), kIndexedColumns) == tokens_[size_t(id)];
  }
  if (!same) return restart_recent(db);
  recent_ready_ = true;
  recent_rows_ += added;
  recent_through_ = max_index_id_;
  return {};
}

Result<void> RankedSearch::restart_recent(sqlite::Database& db) {
  recent_ready_ = false;
  Result<void> made = db.exec(
      "DROP TABLE IF EXISTS temp.tolvy_recent; CREATE VIRTUAL TABLE temp.tolvy_recent USING "
      "fts5(text, title, app, content='', tokenize='unicode61 remove_diacritics 2')");
  if (!made) return made;
  recent_ready_ = true;
  recent_rows_ = 0;
  recent_base_ = recent_through_ = max_index_id_;
  return {};
}

Result<std::optional<std::string>> RankedSearch::word_of(sqlite::Database& db,
                                                         const std::string& phrase) {
  using Word = std::optional<std::string>;
  // The form the store gives: "term"* with no quote inside.
  if (phrase.size() < 4 || phrase.front() != '"' ||
      phrase.compare(phrase.size() - 2, 2, "\"*") != 0 ||
      phrase.find('"', 1) != phrase.size() - 2) {
    return Word();
  }
  if (!cutter_) {
    Result<WordCutter> made = WordCutter::of(db);
    if (!made) return made.failure();
    cutter_.emplace(std::move(*made));
  }
  struct Words {
    std::vector<std::string> all;
  } words;
  Result<void> cut = cutter_->cut(std::string_view(phrase).substr(1, phrase.size() - 3), true,
                                  &words, [](void* context, std::string_view word, bool) {
                                    static_cast<Words*>(context)->all.emplace_back(word);
                                  });
  if (!cut) return cut.failure();
  if (words.all.size() != 1 || words.all[0].empty()) return Word();  // a phrase of its own
  return Word(std::move(words.all[0]));
}

Result<void> RankedSearch::refresh_tail(sqlite::Database& db) {
  const int64_t from = terms_->merged_rows();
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
  if (tail_through_ >= max_index_id_) return {};
  Result<sqlite::Statement> rows =
      db.prepare("SELECT id, terms FROM frames_term_rows WHERE id > ?1 AND id <= ?2 ORDER BY id");
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind_all(tail_through_, max_index_id_); !bound) return bound;
  std::vector<std::pair<int64_t, uint32_t>> words;
  for (;;) {
    Result<sqlite::Step> step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = rows->column_int64(0);
    if (!term_index::decode_row(rows->column_bytes(1), words)) {
      return fail("the memory's word index is damaged");
    }
    TailRow row{id, tail_words_.size(), 0};
    for (const auto& [number, count] : words) {
      if (number >= (int64_t(1) << term_index::kWordBits) || count >= kTailCountLimit) {
        return fail("the memory's word index is damaged");
      }
      tail_words_.push_back(uint64_t(number) << kTailCountBits | count);
    }
    row.end = tail_words_.size();
    tail_rows_.push_back(row);
    tail_through_ = id;
  }
  return {};
}

Result<bool> RankedSearch::read_terms(sqlite::Database& db, const std::string& word, int64_t after,
                                      Postings& into, Scratch& scratch, const Slice& slice) const {
  // Every word that starts with it (a range of the word list), and the runs each is in.
  const std::vector<term_index::Run> runs = term_index::runs_of(*terms_);
  std::vector<std::vector<int64_t>> in_run(runs.size());
  std::vector<int64_t> numbers;
  {
    std::string next = word;
    while (!next.empty() && static_cast<uint8_t>(next.back()) == 0xff) next.pop_back();
    if (!next.empty()) next.back() = static_cast<char>(static_cast<uint8_t>(next.back()) + 1);
    Result<sqlite::Statement> words = db.prepare(
        next.empty() ? "SELECT id, blocks FROM frames_terms WHERE term >= ?1"
                     : "SELECT id, blocks FROM frames_terms WHERE term >= ?1 AND term < ?2");
    if (!words) return words.failure();
    Result<void> bound = next.empty() ? words->bind_all(sqlite::Blob{word})
                                      : words->bind_all(sqlite::Blob{word}, sqlite::Blob{next});
    if (!bound) return bound.failure();
    std::vector<int64_t> blocks;
    for (;;) {
      Result<sqlite::Step> step = words->step();
      if (!step) return step.failure();
      if (*step == sqlite::Step::kDone) break;
      const int64_t number = words->column_int64(0);
      numbers.push_back(number);
      blocks.clear();
      if (!term_index::decode_blocks(words->column_bytes(1), blocks)) {
        return false;  // damaged: the statement answers from FTS5's own index
      }
      for (int64_t block : blocks) {
        const int64_t run = term_index::run_index_of(*terms_, block);
        if (run < 0) continue;
        std::vector<int64_t>& here = in_run[size_t(run)];
        if (here.empty() || here.back() != number) here.push_back(number);
      }
    }
  }
  std::sort(numbers.begin(), numbers.end());
  if (numbers.empty()) return true;
  const std::vector<int32_t>& tokens = tokens_;
  auto take = [&](int64_t row, uint32_t count) {
    return row >= 0 && static_cast<uint64_t>(row) < tokens.size() && tokens[size_t(row)] >= 0 &&
           into.add(uint32_t(row), count);
  };
  auto damaged = [] { return Result<bool>(false); };

  Result<sqlite::Statement> list = db.prepare("SELECT rows FROM frames_postings WHERE key = ?1");
  if (!list) return list.failure();
  for (size_t r = slice.first_run; r < std::min(slice.end_run, runs.size()); ++r) {
    const term_index::Run& run = runs[r];
    const std::vector<int64_t>& run_words = in_run[r];
    if (run.first_row + run.rows - 1 <= after || run_words.empty()) continue;
    const bool one = run_words.size() == 1;
    if (!one && scratch.slots.size() < size_t(run.rows)) scratch.slots.assign(size_t(run.rows), 0);
    for (int64_t number : run_words) {
      Result<sqlite::Step> step = list->run(run.key_base + number);
      if (!step) return step.failure();
      if (*step == sqlite::Step::kDone) continue;
      const std::string_view bytes = list->column_bytes(0);
      const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
      const auto* end = at + bytes.size();
      int64_t row = run.first_row - 1;
      while (at < end) {
        uint64_t step_by = 0, count = 0;
        if (!next_varint(at, end, &step_by) || !next_varint(at, end, &count) || step_by == 0) {
          return damaged();
        }
        row += int64_t(step_by);
        if (row >= run.first_row + run.rows) return damaged();
        if (row <= after) continue;
        if (one) {
          if (!take(row, uint32_t(count))) return false;
          continue;
        }
        uint32_t& slot = scratch.slots[size_t(row - run.first_row)];
        if (slot == 0) scratch.touched.push_back(uint32_t(row - run.first_row));
        slot += uint32_t(count);
      }
    }
    if (!one) {
      // In row order: sorted where few rows matched, else the whole run's counts in turn.
      bool sure = true;
      if (scratch.touched.size() < size_t(run.rows) / 16) {
        std::sort(scratch.touched.begin(), scratch.touched.end());
        for (uint32_t offset : scratch.touched) {
          sure = sure && take(run.first_row + offset, scratch.slots[offset]);
          scratch.slots[offset] = 0;
        }
      } else {
        for (size_t offset = 0; offset < size_t(run.rows); ++offset) {
          if (scratch.slots[offset] == 0) continue;
          sure = sure && take(run.first_row + int64_t(offset), scratch.slots[offset]);
          scratch.slots[offset] = 0;
        }
      }
      scratch.touched.clear();
      if (!sure) return false;
    }
  }

  if (!slice.tail || tail_rows_.empty()) return true;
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

Result<const RankedSearch::Postings*> RankedSearch::postings_of(
    sqlite::Database& db, const std::string& phrase, const std::optional<std::string>& word,
    Postings& scratch, std::optional<Postings>& read_ahead) {
  Pass pass;
  pass.tokens = &tokens_;
  auto run_pass = [&](const char* schema, const char* table, Postings& into,
                      int64_t from) -> Result<void> {
    Result<sqlite::Statement> stmt =
        db.prepare(std::string("SELECT 1 FROM ") + schema + "." + table + " WHERE " + table +
                   " MATCH ?1 AND rowid>=?3 AND " + kFunctionName + "(" + table + ", ?2)");
    if (!stmt) return stmt.failure();
    pass.into = &into;
    if (Result<void> bound = stmt->bind_all(phrase, std::nullopt, from); !bound) return bound;
    sqlite3_bind_pointer(stmt->raw(), 2, &pass, kPointerType, nullptr);
    Result<sqlite::Step> step = stmt->step();
    if (!step) return step.failure();
    return {};
  };
  auto unsure = [] { return Result<const Postings*>(nullptr); };
  ++clock_;
  if (auto kept = postings_.find(phrase); kept != postings_.end()) {
    Postings& postings = kept->second;
    postings.used = clock_;
    if (postings.through < max_index_id_) {  // rows were added since: only they are read
      postings_bytes_ -= bytes_of(phrase, postings);
      // From the recent rows' own small index where it holds them all: the full index would
      // gather the whole list of every word the phrase starts before seeking its end.
      const bool recent =
          recent_ready_ && recent_through_ == max_index_id_ && postings.through >= recent_base_;
      Result<void> read;
      if (word) {
        ++term_reads_;
        Result<bool> sure = read_terms(db, *word, postings.through, postings, scratch_, Slice{});
        if (!sure) read = sure.failure();
        pass.unsure = sure && !*sure;
      } else {
        read = recent ? run_pass("temp", "tolvy_recent", postings, postings.through + 1)
                      : run_pass("main", "frames_fts", postings, postings.through + 1);
      }
      if (!read || pass.unsure) {
        postings_.erase(kept);
        if (!read) return read.failure();
        return unsure();
      }
      postings.through = max_index_id_;
      const size_t bytes = bytes_of(phrase, postings);
      if (bytes > cache_bytes_) {  // too large to keep now: used once more, then forgotten
        scratch = std::move(postings);
        postings_.erase(kept);
        return &scratch;
      }
      postings_bytes_ += bytes;
      evict_for(0, &postings);
    }
    return &postings;
  }
  scratch = Postings{};
  if (word && read_ahead) {
    scratch = std::move(*read_ahead);
  } else if (word) {
    ++term_reads_;
    Result<bool> sure = read_terms(db, *word, -1, scratch, scratch_, Slice{});
    if (!sure) return sure.failure();
    pass.unsure = !*sure;
  } else {
    Result<sqlite::Statement> stmt = db.prepare(std::string("SELECT ") + kWholeFunctionName +
                                                "(frames_fts, ?2) FROM main.frames_fts WHERE "
                                                "frames_fts MATCH ?1 LIMIT 1");
    if (!stmt) return stmt.failure();
    pass.into = &scratch;
    if (Result<void> bound = stmt->bind_all(phrase, std::nullopt); !bound) return bound.failure();
    sqlite3_bind_pointer(stmt->raw(), 2, &pass, kPointerType, nullptr);
    if (Result<sqlite::Step> step = stmt->step(); !step) return step.failure();
  }
  if (pass.unsure) return unsure();
  scratch.through = max_index_id_;
  scratch.used = clock_;
  scratch.bytes.shrink_to_fit();
  for (std::vector<uint8_t>& part : scratch.more) part.shrink_to_fit();
  const size_t bytes = bytes_of(phrase, scratch);
  if (bytes > cache_bytes_) return &scratch;
  evict_for(bytes, nullptr);
  Postings& kept = postings_.emplace(phrase, std::move(scratch)).first->second;
  postings_bytes_ += bytes;
  return &kept;
}

void RankedSearch::evict_for(size_t bytes, const Postings* keep) {
  while (postings_bytes_ + bytes > cache_bytes_ && !postings_.empty()) {
    auto oldest = postings_.end();
    for (auto it = postings_.begin(); it != postings_.end(); ++it) {
      if (&it->second == keep) continue;
      if (oldest == postings_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == postings_.end()) return;
    postings_bytes_ -= bytes_of(oldest->first, oldest->second);
    postings_.erase(oldest);
  }
}

std::vector<std::optional<RankedSearch::Postings>> RankedSearch::read_ahead_of(
    sqlite::Database& db, const std::vector<std::string>& phrases,
    const std::vector<std::optional<std::string>>& words,
    const std::vector<sqlite::Database*>& readers) {
  std::vector<std::optional<Postings>> ahead(phrases.size());
  // The words not kept from an earlier search, each read whole.
  std::vector<size_t> cold;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (words[i] && postings_.find(phrases[i]) == postings_.end()) cold.push_back(i);
  }
  const size_t connections = 1 + readers.size();
  if (cold.empty() || connections == 1) return ahead;
  // Each word in as many slices of rows as there are connections, each connection a slice of
  // every word; the rows outside runs go with the last slice.
  const std::vector<term_index::Run> runs = term_index::runs_of(*terms_);
  std::vector<Slice> slices(connections);
  size_t run = 0;
  for (size_t c = 0; c < connections; ++c) {
    slices[c].first_run = run;
    const int64_t until = terms_->merged_rows() * int64_t(c + 1) / int64_t(connections);
    while (run < runs.size() && (c + 1 == connections || runs[run].first_row < until)) ++run;
    slices[c].end_run = run;
    slices[c].tail = c + 1 == connections;
  }
  std::vector<std::vector<Postings>> parts(cold.size(), std::vector<Postings>(connections));
  std::vector<std::vector<char>> sure(cold.size(), std::vector<char>(connections, 0));
  if (reader_scratch_.size() < readers.size()) reader_scratch_.resize(readers.size());
  auto read_slice = [&](sqlite::Database& connection, size_t c, Scratch& scratch) {
    for (size_t k = 0; k < cold.size(); ++k) {
      Result<bool> read =
          read_terms(connection, *words[cold[k]], -1, parts[k][c], scratch, slices[c]);
      sure[k][c] = read && *read;  // else read again by this connection, which says why
    }
  };
  std::vector<std::thread> threads;
  for (size_t h = 0; h < readers.size(); ++h) {
    threads.emplace_back([&, h] {
      sqlite::Database& reader = *readers[h];
      // The reader's own snapshot must be this one: the term index's totals change with every
      // write.
      Result<sqlite::Transaction> reading = sqlite::Transaction::begin(reader);
      if (!reading) return;
      Result<std::optional<term_index::State>> state = term_index::read_state(reader);
      if (!state || !*state || (*state)->rows != terms_->rows ||
          (*state)->tokens != terms_->tokens || (*state)->merged != terms_->merged) {
        return;
      }
      read_slice(reader, h + 1, reader_scratch_[h]);
    });
  }
  read_slice(db, 0, scratch_);
  for (std::thread& thread : threads) thread.join();
  for (size_t k = 0; k < cold.size(); ++k) {
    Postings whole;
    bool whole_sure = true;
    for (size_t c = 0; c < connections && whole_sure; ++c) {
      whole_sure = sure[k][c] && whole.append(std::move(parts[k][c]));
    }
    if (!whole_sure) continue;
    whole.through = max_index_id_;
    ahead[cold[k]] = std::move(whole);
    ++term_reads_;
  }
  return ahead;
}

std::optional<Result<std::vector<int64_t>>> RankedSearch::best_ids(
    sqlite::Database& db, const std::vector<std::string>& phrases, double since, double until,
    const std::optional<std::string>& app_pattern, int64_t limit,
    const std::vector<sqlite::Database*>& readers) {
  using Ids = Result<std::vector<int64_t>>;
  // NaN bounds bind as NULL, which no row satisfies; such oddities are left to the statement.
  if (std::isnan(since) || std::isnan(until)) return std::nullopt;
  if (!registered_) {
    fts5_api* api = fts5_of(db.raw());
    if (api == nullptr ||
        api->xCreateFunction(api, kFunctionName, nullptr, ranked_hit, nullptr) != SQLITE_OK ||
        api->xCreateFunction(api, kWholeFunctionName, nullptr, ranked_all, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    registered_ = true;
  }
  // The copies are arrays by id: ids far beyond any real memory are left to the statement.
  if (Result<bool> dense = ids_are_dense(db); !dense || !*dense) {
    if (!dense) return Ids(dense.failure());
    return std::nullopt;
  }
  // One snapshot, and one lock of the file for all the reads below.
  std::optional<sqlite::Transaction> reading;
  if (!db.in_transaction()) {
    Result<sqlite::Transaction> begun = sqlite::Transaction::begin(db);
    if (!begun) return Ids(begun.failure());
    reading.emplace(std::move(*begun));
  }
  // Another connection's commit may have changed any row: nothing copied can be trusted.
  Result<int64_t> version = max_id_of(db, "PRAGMA data_version");
  if (!version) return Ids(version.failure());
  if (*version != data_version_) {
    clear();
    data_version_ = *version;
  }
  if (Result<void> fresh = refresh(db); !fresh) return Ids(fresh.failure());
  if (Result<void> fresh = refresh_sizes(db); !fresh) return Ids(fresh.failure());
  Result<std::optional<Totals>> totals = index_totals(db);
  if (!totals) return Ids(totals.failure());
  if (!*totals) return std::nullopt;  // FTS5 reports such an index as it sees fit
  const double rows = static_cast<double>((*totals)->rows);
  const Bm25 bm25(static_cast<double>((*totals)->tokens) / rows, largest_tokens_);

  // Which applications pass the filter, asked of SQLite's own LIKE.
  if (app_pattern) {
    if (Result<void> copied = copy_apps(db); !copied) return Ids(copied.failure());
  }
  std::vector<char> app_passes(app_names_.size(), 1);
  if (app_pattern) {
    Result<sqlite::Statement> like = db.prepare("SELECT ?1 LIKE ?2");
    if (!like) return Ids(like.failure());
    for (size_t i = 0; i < app_names_.size(); ++i) {
      (void)like->reset();
      (void)like->bind(1, std::string_view(app_names_[i]));
      (void)like->bind(2, std::string_view(*app_pattern));
      Result<sqlite::Step> step = like->step();
      if (!step) return Ids(step.failure());
      app_passes[i] = like->column_type(0) != SQLITE_NULL && like->column_int64(0) != 0;
    }
  }

  // Each phrase's matches in query order: scores add up as bm25 adds them (an absent phrase adds
  // 0). -1 where no phrase matched; kept between searches, and only the touched entries are
  // reset, so that a rare word costs nothing in proportion to the table.
  std::vector<double>& scores = scores_;
  scores.resize(ts_.size(), -1.0);
  Touched touched;
  touched.ids.swap(touched_);
  touched.most = scores.size() / 8;
  struct Reset {
    std::vector<double>& scores;
    Touched& touched;
    std::vector<uint32_t>& kept;
    ~Reset() {
      if (touched.all) {
        std::fill(scores.begin(), scores.end(), -1.0);
      } else {
        for (uint32_t id : touched.ids) scores[id] = -1.0;
      }
      touched.ids.clear();
      kept.swap(touched.ids);
    }
  } reset{scores, touched, touched_};
  // The term index answers for a phrase of one word where it holds FTS5's rows and no others.
  terms_.reset();
  {
    Result<std::optional<term_index::State>> state = term_index::read_state(db);
    if (!state) return Ids(state.failure());
    // Rows not yet in runs are read from their own word lists: only a few blocks of them.
    constexpr int64_t kMostTailBlocks = 4;
    if (*state && (*state)->rows == index_rows_ && (*state)->tokens == index_tokens_ &&
        max_index_id_ - (*state)->merged_rows() < kMostTailBlocks * (*state)->block_rows) {
      terms_ = **state;
    }
  }
  // A term index that cannot be read (it is damaged) leaves the search to the statement, which
  // reads FTS5's own index.
  if (terms_ && !refresh_tail(db)) terms_.reset();
  std::vector<std::optional<std::string>> words(phrases.size());
  bool probed = false;
  for (size_t i = 0; terms_ && i < phrases.size(); ++i) {
    Result<std::optional<std::string>> word = word_of(db, phrases[i]);
    if (!word) return Ids(word.failure());
    words[i] = std::move(*word);
    if (!words[i] || probed) continue;
    // FTS5's own index must still be readable: a damaged one is the search's error, as it is
    // the statement's.
    Result<sqlite::Statement> probe =
        db.prepare("SELECT 1 FROM frames_fts WHERE frames_fts MATCH ?1 LIMIT 1");
    if (!probe) return Ids(probe.failure());
    std::string exact = "\"";
    for (char c : *words[i]) exact += c == '"' ? std::string("\"\"") : std::string(1, c);
    exact += '"';
    if (Result<sqlite::Step> step = probe->run(exact); !step) return Ids(step.failure());
    probed = true;
  }
  // Without the recent rows' index (it could not be made or filled) the full index is read.
  if (!terms_) {
    if (reading) {  // the recent rows' index is written in a transaction of its own
      (void)reading->commit();
      reading.reset();
    }
    (void)sync_recent(db);
  }
  std::vector<std::optional<Postings>> read_ahead = read_ahead_of(db, phrases, words, readers);
  Postings scratch;
  for (size_t i = 0; i < phrases.size(); ++i) {
    const std::string& phrase = phrases[i];
    Result<const Postings*> found = postings_of(db, phrase, words[i], scratch, read_ahead[i]);
    if (!found) return Ids(found.failure());
    if (*found == nullptr) return std::nullopt;
    const Postings& postings = **found;
    const int64_t hit_rows = postings.count + postings.elsewhere;
    // FTS5 calls an index with matches but no rows corrupt: its own error is the answer.
    if (hit_rows > 0 && (*totals)->rows <= 0) return std::nullopt;
    double idf = std::log((rows - static_cast<double>(hit_rows) + 0.5) /
                          (static_cast<double>(hit_rows) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    // A common word read in parts has its parts' rows (each part its own) scored side by side:
    // every row still adds its phrases' shares in query order.
    const size_t parts = postings.more.size() + 1;
    const size_t threads = std::min(parts, readers.size() + 1);
    if (threads > 1 && size_t(postings.count) > touched.most) {
      touched.all = true;
      std::vector<std::thread> helpers;
      auto score = [&](size_t first) {
        Touched none{{}, true, 0};
        for (size_t part = first; part < parts; part += threads) {
          score_part(part == 0 ? postings.bytes : postings.more[part - 1], idf, bm25, tokens_,
                     scores, none);
        }
      };
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(score, t);
      score(0);
      for (std::thread& helper : helpers) helper.join();
    } else {
      add_scores(postings, idf, bm25, tokens_, scores, touched);
    }
  }

  const size_t wanted = limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
  std::vector<Ranked> best;  // a heap whose front is the worst kept row
  auto consider = [&](size_t id) {
    // Most rows cannot displace the worst kept one: that is settled before the filters.
    if (best.size() == wanted && !(Ranked{-1.0 * scores[id], int64_t(id)} < best.front())) return;
    const double ts = ts_[id];
    if (!(ts >= since && ts <= until)) return;
    if (app_pattern && (app_[id] < 0 || !app_passes[size_t(app_[id])])) return;
    Ranked row{-1.0 * scores[id], int64_t(id)};
    if (best.size() < wanted) {
      best.push_back(row);
      std::push_heap(best.begin(), best.end());
    } else if (row < best.front()) {
      std::pop_heap(best.begin(), best.end());
      best.back() = row;
      std::push_heap(best.begin(), best.end());
    }
  };
  if (wanted > 0 && touched.all) {
    for (size_t id = 0; id < scores.size(); ++id) {
      if (scores[id] >= 0) consider(id);
    }
  } else if (wanted > 0) {
    for (uint32_t id : touched.ids) consider(id);
  }
  std::sort_heap(best.begin(), best.end());
  std::vector<int64_t> ids;
  ids.reserve(best.size());
  for (const Ranked& row : best) ids.push_back(row.id);
  return Ids(std::move(ids));
}

}  // namespace tolvy::store
