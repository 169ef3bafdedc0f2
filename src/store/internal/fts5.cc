#include "store/internal/fts5.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvy::store {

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

Result<WordCutter> WordCutter::of(sqlite::Database& db) {
  fts5_api* fts5 = fts5_of(db.raw());
  if (fts5 == nullptr) return fail("FTS5 is not available");
  void* user = nullptr;
  fts5_tokenizer api{};
  if (fts5->xFindTokenizer(fts5, "unicode61", &user, &api) != SQLITE_OK) {
    return fail("FTS5 has no unicode61 tokenizer");
  }
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* tokenizer = nullptr;
  if (api.xCreate(user, args, 2, &tokenizer) != SQLITE_OK) {
    return fail("cannot make FTS5's tokenizer");
  }
  return WordCutter(api, tokenizer);
}

WordCutter::WordCutter(WordCutter&& other) noexcept
    : api_(other.api_), tokenizer_(other.tokenizer_) {
  other.tokenizer_ = nullptr;
}

WordCutter::~WordCutter() {
  if (tokenizer_ != nullptr) api_.xDelete(tokenizer_);
}

namespace {

// FTS5 indexes and looks up at most this many bytes of a token.
constexpr int kMaxTokenBytes = 32768;

struct CutContext {
  void* context;
  WordCutter::OnWord on_word;
};

int on_token(void* data, int flags, const char* token, int bytes, int, int) {
  auto* cut = static_cast<CutContext*>(data);
  cut->on_word(cut->context, std::string_view(token, size_t(std::min(bytes, kMaxTokenBytes))),
               (flags & FTS5_TOKEN_COLOCATED) != 0);
  return SQLITE_OK;
}

// SQLite's variable-length integer at `*at`, moving past it; false when the record ends first.
// (SQLite's own form, most significant bits first: not the store's varint.)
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

}  // namespace

Result<void> WordCutter::cut(std::string_view text, bool query, void* context,
                             OnWord on_word) const {
  CutContext cut{context, on_word};
  const int flags = query ? (FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX) : FTS5_TOKENIZE_DOCUMENT;
  if (api_.xTokenize(tokenizer_, &cut, flags, text.data(), int(text.size()), on_token) !=
      SQLITE_OK) {
    return fail("cannot cut a text into words");
  }
  return {};
}

int32_t size_record_total(std::string_view record) {
  int64_t total = 0;
  size_t at = 0;
  for (int column = 0; column < kIndexedColumns; ++column) {
    uint64_t value = 0;
    if (!read_varint(record, &at, &value)) return -1;
    total += static_cast<int32_t>(static_cast<uint32_t>(value));  // read as FTS5 does, 32 bits
  }
  if (at != record.size() || total < 0 || total > INT32_MAX) return -1;
  return static_cast<int32_t>(total);
}

Result<std::optional<IndexTotals>> index_totals(sqlite::Database& db) {
  Result<sqlite::Statement> stmt = db.prepare("SELECT block FROM frames_fts_data WHERE id=1");
  if (!stmt) return stmt.failure();
  Result<sqlite::Step> step = stmt->step();
  if (!step) return step.failure();
  if (*step == sqlite::Step::kDone || stmt->column_type(0) != SQLITE_BLOB) {
    return std::optional<IndexTotals>();
  }
  const std::string_view record = stmt->column_bytes(0);
  IndexTotals totals;
  size_t at = 0;
  uint64_t value = 0;
  if (!record.empty()) {
    if (!read_varint(record, &at, &value)) return std::optional<IndexTotals>();
    totals.rows = static_cast<int64_t>(value);
    for (int column = 0; column < kIndexedColumns && at < record.size(); ++column) {
      if (!read_varint(record, &at, &value)) return std::optional<IndexTotals>();
      totals.tokens += static_cast<int64_t>(value);
    }
  }
  return std::optional<IndexTotals>(totals);
}

Bm25::Bm25(double avgdl, int32_t largest) : avgdl_(avgdl) {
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

double Bm25::idf(double rows, int64_t hit_rows) {
  const double idf = std::log((rows - static_cast<double>(hit_rows) + 0.5) /
                              (static_cast<double>(hit_rows) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

}  // namespace tolvy::store
