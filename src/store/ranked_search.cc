#include "store/ranked_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tolvy {
namespace {

constexpr const char* kFunctionName = "tolvy_ranked_hit";
constexpr const char* kPointerType = "tolvy_ranked_hit";

// One term's pass through the index: each matching row's share of its bm25 score before the
// term's weight is known.
struct Pass {
  const std::vector<int32_t>* tokens = nullptr;
  std::vector<std::pair<int64_t, double>> hits;
  sqlite3_int64 rows = 0;
  double avgdl = 0;
  bool started = false;
};

// Called for every row that matches the term. The constants and operations are those of FTS5's
// own bm25, so that the scores come out bit for bit the same.
void ranked_hit(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                sqlite3_value** values) {
  auto* pass =
      nval > 0 ? static_cast<Pass*>(sqlite3_value_pointer(values[0], kPointerType)) : nullptr;
  if (pass == nullptr) return sqlite3_result_error(ctx, "no pass", -1);
  int rc = SQLITE_OK;
  if (!pass->started) {
    pass->started = true;
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &pass->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    pass->avgdl = static_cast<double>(tokens) / static_cast<double>(pass->rows);
  }
  const double k1 = 1.2;
  const double b = 0.75;
  double freq = 0.0;
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) freq += 1.0;
  const int64_t rowid = api->xRowid(fts);
  int tokens = -1;
  if (rowid >= 0 && static_cast<uint64_t>(rowid) < pass->tokens->size()) {
    tokens = (*pass->tokens)[size_t(rowid)];
  }
  if (tokens < 0) {  // not copied (or unreadable): as FTS5 reads it, failing as it fails
    rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  double D = static_cast<double>(tokens);
  double part = (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / pass->avgdl));
  pass->hits.emplace_back(rowid, part);
  sqlite3_result_int(ctx, 0);  // no row comes out: the whole pass is one step
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

// A better row first: lower rank, then lower id.
struct Ranked {
  double rank;
  int64_t id;
  bool operator<(const Ranked& other) const {
    return rank < other.rank || (rank == other.rank && id < other.id);
  }
};

// The sum of the varints of an FTS5 size record, one per column; -1 when it is malformed.
int32_t size_record_total(std::string_view record, int columns) {
  int64_t total = 0;
  size_t at = 0;
  for (int column = 0; column < columns; ++column) {
    uint64_t value = 0;
    for (int byte = 0;; ++byte) {
      if (at >= record.size()) return -1;
      const auto c = static_cast<uint8_t>(record[at++]);
      if (byte == 8) {
        value = (value << 8) | c;
        break;
      }
      value = (value << 7) | (c & 0x7f);
      if ((c & 0x80) == 0) break;
    }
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

}  // namespace

void RankedSearch::clear() {
  tokens_.clear();
  max_index_id_ = 0;
  ts_.clear();
  app_.clear();
  app_names_.clear();
  max_id_ = 0;
}

Result<void> RankedSearch::refresh(sqlite::Database& db) {
  Result<int64_t> top = max_id_of(db, kMaxFrameId);
  if (!top) return top.failure();
  const int64_t max_id = *top;
  Result<sqlite::Step> step = sqlite::Step::kDone;
  if (max_id < max_id_) clear();  // rows went away: copy the table anew
  if (max_id == max_id_) return {};
  Result<sqlite::Statement> rows =
      db.prepare("SELECT id,ts,app FROM frames WHERE id>?1 ORDER BY id");
  if (!rows) return rows.failure();
  if (Result<void> bound = rows->bind(1, max_id_); !bound) return bound;
  std::unordered_map<std::string, int32_t> known;
  for (size_t i = 0; i < app_names_.size(); ++i) known.emplace(app_names_[i], int32_t(i));
  for (;;) {
    step = rows->step();
    if (!step) return step.failure();
    if (*step == sqlite::Step::kDone) break;
    const int64_t id = rows->column_int64(0);
    if (id < 0 || id > max_id) continue;
    if (static_cast<uint64_t>(id) >= ts_.size()) {
      ts_.resize(static_cast<size_t>(id) + 1, std::numeric_limits<double>::quiet_NaN());
      app_.resize(ts_.size(), -1);
    }
    const int type = rows->column_type(1);
    // A time stored as text, a BLOB or NULL never lies within numeric bounds.
    ts_[size_t(id)] = type == SQLITE_FLOAT || type == SQLITE_INTEGER
                          ? rows->column_double(1)
                          : std::numeric_limits<double>::quiet_NaN();
    if (rows->column_type(2) == SQLITE_NULL) {
      app_[size_t(id)] = -1;
    } else {
      const auto* text = sqlite3_column_text(rows->raw(), 2);
      std::string name(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(rows->raw(), 2)));
      auto [it, added] = known.emplace(name, int32_t(app_names_.size()));
      if (added) app_names_.push_back(std::move(name));
      app_[size_t(id)] = it->second;
    }
  }
  max_id_ = max_id;
  return {};
}

Result<void> RankedSearch::refresh_sizes(sqlite::Database& db) {
  Result<int64_t> top = max_id_of(db, kMaxIndexId);
  if (!top) return top.failure();
  const int64_t max_id = *top;
  Result<sqlite::Step> step = sqlite::Step::kDone;
  if (max_id < max_index_id_) {
    tokens_.clear();
    max_index_id_ = 0;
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
    tokens_[size_t(id)] = rows->column_type(1) == SQLITE_BLOB
                              ? size_record_total(rows->column_bytes(1), kIndexedColumns)
                              : -1;
  }
  max_index_id_ = max_id;
  return {};
}

std::optional<Result<std::vector<int64_t>>> RankedSearch::best_ids(
    sqlite::Database& db, const std::vector<std::string>& phrases, double since, double until,
    const std::optional<std::string>& app_pattern, int64_t limit) {
  // NaN bounds bind as NULL, which no row satisfies; such oddities are left to the statement.
  if (std::isnan(since) || std::isnan(until)) return std::nullopt;
  if (!registered_) {
    fts5_api* api = fts5_of(db.raw());
    if (api == nullptr ||
        api->xCreateFunction(api, kFunctionName, nullptr, ranked_hit, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    registered_ = true;
  }
  // The copies are arrays by id: ids far beyond any real memory are left to the statement.
  if (Result<bool> dense = ids_are_dense(db); !dense || !*dense) {
    if (!dense) return Result<std::vector<int64_t>>(dense.failure());
    return std::nullopt;
  }
  if (Result<void> fresh = refresh(db); !fresh)
    return Result<std::vector<int64_t>>(fresh.failure());
  if (Result<void> fresh = refresh_sizes(db); !fresh) {
    return Result<std::vector<int64_t>>(fresh.failure());
  }
  // Ids far sparser than the rows would make the copy large: the statement answers instead.

  // Which applications pass the filter, asked of SQLite's own LIKE.
  std::vector<char> app_passes(app_names_.size(), 1);
  if (app_pattern) {
    Result<sqlite::Statement> like = db.prepare("SELECT ?1 LIKE ?2");
    if (!like) return Result<std::vector<int64_t>>(like.failure());
    for (size_t i = 0; i < app_names_.size(); ++i) {
      (void)like->reset();
      (void)like->bind(1, std::string_view(app_names_[i]));
      (void)like->bind(2, std::string_view(*app_pattern));
      Result<sqlite::Step> step = like->step();
      if (!step) return Result<std::vector<int64_t>>(step.failure());
      app_passes[i] = like->column_type(0) != SQLITE_NULL && like->column_int64(0) != 0;
    }
  }

  // Each term's pass in query order: scores add up as bm25 adds them (an absent term adds 0).
  // -1 where no term matched; kept between searches, and only the touched entries are reset,
  // so that a rare word costs nothing in proportion to the table.
  std::vector<double>& scores = scores_;
  scores.resize(ts_.size(), -1.0);
  std::vector<int64_t>& touched = touched_;
  struct Reset {
    std::vector<double>& scores;
    std::vector<int64_t>& touched;
    ~Reset() {
      for (int64_t id : touched) scores[size_t(id)] = -1.0;
      touched.clear();
    }
  } reset{scores, touched};
  Result<sqlite::Statement> stmt =
      db.prepare(std::string("SELECT 1 FROM frames_fts WHERE frames_fts MATCH ?1 AND ") +
                 kFunctionName + "(frames_fts, ?2)");
  if (!stmt) return Result<std::vector<int64_t>>(stmt.failure());
  Pass pass;
  pass.tokens = &tokens_;
  for (const std::string& phrase : phrases) {
    pass.hits.clear();
    pass.started = false;
    (void)stmt->reset();
    if (Result<void> bound = stmt->bind(1, std::string_view(phrase)); !bound) {
      return Result<std::vector<int64_t>>(bound.failure());
    }
    sqlite3_bind_pointer(stmt->raw(), 2, &pass, kPointerType, nullptr);
    Result<sqlite::Step> step = stmt->step();
    if (!step) return Result<std::vector<int64_t>>(step.failure());
    const sqlite3_int64 hit_rows = static_cast<sqlite3_int64>(pass.hits.size());
    double idf = std::log((pass.rows - hit_rows + 0.5) / (hit_rows + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    for (const auto& [rowid, part] : pass.hits) {
      if (rowid < 0 || static_cast<uint64_t>(rowid) >= scores.size()) continue;  // no frame
      double& score = scores[static_cast<size_t>(rowid)];
      if (score < 0) {
        score = 0.0;
        touched.push_back(rowid);
      }
      score += idf * part;
    }
  }

  const size_t wanted = limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
  std::vector<Ranked> best;  // a heap whose front is the worst kept row
  if (wanted > 0) {
    for (int64_t row_id : touched) {
      const size_t id = size_t(row_id);
      const double ts = ts_[id];
      if (!(ts >= since && ts <= until)) continue;
      if (app_pattern && (app_[id] < 0 || !app_passes[size_t(app_[id])])) continue;
      Ranked row{-1.0 * scores[id], int64_t(id)};
      if (best.size() < wanted) {
        best.push_back(row);
        std::push_heap(best.begin(), best.end());
      } else if (row < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = row;
        std::push_heap(best.begin(), best.end());
      }
    }
  }
  std::sort_heap(best.begin(), best.end());
  std::vector<int64_t> ids;
  ids.reserve(best.size());
  for (const Ranked& row : best) ids.push_back(row.id);
  return Result<std::vector<int64_t>>(std::move(ids));
}

}  // namespace tolvy
