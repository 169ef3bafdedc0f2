// What the store relies on of FTS5 beyond SQL: its API, the tokenizer of the memory's index, the
// records it keeps in its own tables (each row's size, the index's totals) and its bm25
// arithmetic, so that the ranked search and the term index see rows exactly as FTS5 does.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"

namespace tolvy::store {

// The memory's index has three columns: text, title, app.
constexpr int kIndexedColumns = 3;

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

// The sum of an FTS5 size record (a `sz` of frames_fts_docsize: one count a column), as FTS5
// reads it; -1 when it is malformed.
int32_t size_record_total(std::string_view record);

// The index's row count and total size in tokens, from its averages record (frames_fts_data, id
// 1) as FTS5 reads them for bm25; none when the record is missing or cut short.
struct IndexTotals {
  int64_t rows = 0;
  int64_t tokens = 0;
};
Result<std::optional<IndexTotals>> index_totals(sqlite::Database& db);

// A row's share of its bm25 score before the phrase's weight: FTS5's own constants and
// operations, so that the scores come out bit for bit the same. The share depends on the row's
// size and the phrase's count in it alone, so for the usual sizes and counts it is worked out
// once a search and looked up.
class Bm25 {
 public:
  Bm25(double avgdl, int32_t largest);

  double share(uint32_t freq, int32_t tokens) const {
    if (freq < kCounts && size_t(tokens) < sizes_) return shares_[freq * sizes_ + size_t(tokens)];
    return share_of(double(freq), term(tokens));
  }

  // A phrase's weight, from the rows of the index and those that match it.
  static double idf(double rows, int64_t hit_rows);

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

}  // namespace tolvy::store
