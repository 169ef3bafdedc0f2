#include "store/internal/ranked_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include "store/internal/stored_text.h"
#include "store/internal/varint.h"

namespace tolvy::store {
namespace {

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

// A better row first: lower rank, then lower id.
struct Ranked {
  double rank;
  int64_t id;
  bool operator<(const Ranked& other) const {
    return rank < other.rank || (rank == other.rank && id < other.id);
  }
};

Result<int64_t> max_id_of(sqlite::Database& db, const char* sql) {
  Result<sqlite::Statement> top = db.prepare(sql);
  if (!top) return top.failure();
  Result<sqlite::Step> step = top->step();
  if (!step) return step.failure();
  return top->column_int64(0);
}

// The slices of a word's rows for each connection (read as the connections come free, scored side
// by side after).
constexpr size_t kSlicesEach = 2;
// The threads that look at every row's score side by side for the best ones.
constexpr size_t kSelectThreads = 8;

constexpr const char* kMaxFrameId = "SELECT max(id) FROM frames";
constexpr const char* kMaxIndexId = "SELECT max(id) FROM frames_fts_docsize";
constexpr int64_t kMaxDenseId = int64_t(1) << 25;

// The copies kept in frames_copy: part 0 says what they hold (varints: the format, the largest
// frame and index ids, the frames, the sized index rows and their tokens, the largest size,
// whether the applications were copied (else every frame's number is to be read), then the
// applications' names, each its length and bytes); part k holds the ids from (k - 1) *
// kSavedIds on, each its time (a double), its size and its application's number (32-bit
// integers), as this machine lays them out.
constexpr int64_t kSavedFormat = 2;
constexpr int64_t kSavedIds = 65536;
constexpr size_t kSavedIdBytes = sizeof(double) + 2 * sizeof(int32_t);

Result<int64_t> count_of(sqlite::Database& db, const char* sql, int64_t after) {
  Result<sqlite::Statement> count = db.prepare(sql);
  if (!count) return count.failure();
  if (Result<void> bound = count->bind_all(after); !bound) return bound.failure();
  Result<sqlite::Step> step = count->step();
  if (!step) return step.failure();
  return count->column_int64(0);
}

size_t bytes_of(const std::string& phrase, const RankedSearch::Postings& postings) {
  size_t bytes = phrase.size() + postings.bytes.capacity() + sizeof(postings) + 64;
  for (const std::vector<uint8_t>& part : postings.more) bytes += part.capacity() + sizeof(part);
  return bytes;
}

// Runs a pass's statement, whose ?2 is the pass.
Outcome<void> run_pass(sqlite::Statement& stmt, Pass& pass) {
  sqlite3_bind_pointer(stmt.raw(), 2, &pass, kPointerType, nullptr);
  if (Result<sqlite::Step> step = stmt.step(); !step) return step.failure();
  if (pass.unsure) return kByStatement;
  return {};
}

}  // namespace

Helpers::~Helpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Helpers::run(size_t count, const std::function<void(size_t)>& job) {
  if (count <= 1) {
    if (count == 1) job(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_.size() + 1 < count) {
      const size_t index = threads_.size() + 1;
      threads_.emplace_back([this, index] { serve(index); });
    }
    job_ = &job;
    count_ = count;
    running_ = count - 1;
    ++round_;
  }
  wake_.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
  job_ = nullptr;
}

void Helpers::serve(size_t index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    if (index >= count_) continue;  // not needed this round
    const std::function<void(size_t)>& job = *job_;
    lock.unlock();
    job(index);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
  }
}

bool RankedSearch::Postings::add(uint32_t rowid, uint32_t freq) {
  if (count > 0 && rowid <= last_rowid) return false;
  std::vector<uint8_t>& last = more.empty() ? bytes : more.back();
  const uint32_t step = rowid - last_rowid;
  if ((step | freq) < 0x80) {  // as most are: a byte each
    last.push_back(uint8_t(step));
    last.push_back(uint8_t(freq));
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
  if (get_varint32(at) <= last_rowid) return false;
  more.push_back(std::move(part.bytes));
  for (std::vector<uint8_t>& later : part.more) more.push_back(std::move(later));
  count += part.count;
  last_rowid = part.last_rowid;
  elsewhere += part.elsewhere;
  return true;
}

Outcome<std::vector<int64_t>> RankedSearch::best_ids(
    sqlite::Database& db, const std::vector<std::string>& phrases, double since, double until,
    const std::optional<std::string>& app_pattern, int64_t limit,
    const std::vector<sqlite::Database*>& readers, const Unlocked& unlocked) {
  // NaN bounds bind as NULL, which no row satisfies; such oddities are left to the statement.
  if (std::isnan(since) || std::isnan(until)) return kByStatement;
  std::optional<sqlite::Transaction> reading;
  Outcome<IndexTotals> totals = catch_up(db, reading);
  if (!totals) return totals.stop();
  Result<std::vector<std::optional<std::string>>> words = words_of(db, phrases);
  if (!words) return words.failure();
  std::vector<std::optional<Postings>> ahead;
  if (unlocked && reading && !readers.empty() && terms_.following() &&
      !cold_words(phrases, *words).empty()) {
    const uint64_t generation = generation_;
    ahead = read_ahead_unlocked(reading, phrases, *words, readers, unlocked);
    // The lock is held again: the rows added meanwhile are caught up as for any search, and
    // matches read before something was forgotten are not used.
    totals = catch_up(db, reading);
    if (!totals) return totals.stop();
    words = words_of(db, phrases);
    if (!words) return words.failure();
    if (generation_ != generation) ahead.clear();
  }
  std::optional<std::vector<char>> apps;
  if (app_pattern) {
    Result<std::vector<char>> passing = apps_passing(db, app_pattern);
    if (!passing) return passing.failure();
    apps = std::move(*passing);
  }
  // Without the term index, the rows added since a phrase's last search come from the recent
  // rows' index, written in a transaction of its own; without that too (it could not be made or
  // filled), from the full index.
  if (!terms_.following()) {
    if (reading) {
      (void)reading->commit();
      reading.reset();
    }
    (void)sync_recent(db);
  }
  scores_.resize(ts_.size(), -1.0);
  Touched touched;
  touched.ids.swap(touched_);
  touched.most = scores_.size() / 8;
  // A time filter that some spans of ids cannot pass (the last day of a year) leaves them out.
  std::vector<char> in_time(spans_.size());
  for (size_t s = 0; s < spans_.size(); ++s) {
    in_time[s] = spans_[s].high >= since && spans_[s].low <= until;
  }
  if (std::find(in_time.begin(), in_time.end(), 0) != in_time.end()) touched.in_time = &in_time;
  // However the search ends, the scores it touched are -1 again for the next one.
  struct Reset {
    std::vector<double>& scores;
    Touched& touched;
    std::vector<uint32_t>& kept;
    ~Reset() {
      if (touched.cleared) {
        // select() set them back as it read them.
      } else if (touched.all && touched.in_time) {
        for (size_t s = 0; s < touched.in_time->size(); ++s) {
          if (!(*touched.in_time)[s]) continue;
          const size_t first = s << kSpanBits;
          std::fill(scores.begin() + ptrdiff_t(first),
                    scores.begin() + ptrdiff_t(std::min(scores.size(), first + kSpanIds)), -1.0);
        }
      } else if (touched.all) {
        std::fill(scores.begin(), scores.end(), -1.0);
      } else {
        for (uint32_t id : touched.ids) scores[id] = -1.0;
      }
      touched.ids.clear();
      kept.swap(touched.ids);
    }
  } reset{scores_, touched, touched_};
  Outcome<void> scored = score(db, phrases, *words, *totals, readers, std::move(ahead), touched);
  if (!scored) return scored.stop();
  return select(touched, since, until, apps, limit);
}

Result<void> RankedSearch::keep_copies(sqlite::Database& db, int64_t last_id) {
  // Only copies a search made or took, as the file was then.
  if (!saved_known_ || max_id_ == 0 || db.in_transaction()) return {};
  const bool apps_to_keep = saved_through_ >= 0 && apps_copied_ && !saved_apps_;
  if (!saving_ && !apps_to_keep && last_id - std::max<int64_t>(saved_through_, 0) < save_rows_) {
    return {};
  }
  Result<sqlite::Transaction> writing = sqlite::Transaction::begin(db);
  if (!writing) return writing.failure();
  // Another connection's commit since the last search: what was copied may not be the file's,
  // and the next search starts over.
  Result<int64_t> version = max_id_of(db, "PRAGMA data_version");
  if (!version) return version.failure();
  if (*version != data_version_) return {};
  if (Result<void> fresh = refresh(db); !fresh) return fresh;
  if (Result<void> fresh = refresh_sizes(db); !fresh) return fresh;
  if (!saved_known_ || max_id_ == 0) return {};
  size_t first = next_part_;
  if (!saving_ || saving_apps_ != apps_copied_) {
    // The parts of ids the file's copies hold as they are now stay; the others are written anew,
    // and until the part that says what they hold is, the file keeps none.
    const bool anew = saving_ || saved_through_ < 0 || saved_apps_ != apps_copied_;
    first =
        anew ? 0 : size_t(std::min(saved_through_, saved_index_through_) + 1) / size_t(kSavedIds);
    Result<void> dropped =
        anew ? forget_saved(db) : db.exec("DELETE FROM frames_copy WHERE part = 0");
    if (!dropped) return dropped;
  }
  const size_t ids = size_t(std::max(max_id_, max_index_id_)) + 1;
  const size_t parts = (ids + size_t(kSavedIds) - 1) / size_t(kSavedIds);
  const size_t end = std::min(parts, first + kSavePartsAtOnce);
  const bool head = end == parts;
  if (Result<void> written = write_saved(db, first, end, head); !written) return written;
  if (Result<void> committed = writing->commit(); !committed) return committed;
  saving_ = !head;
  saving_apps_ = apps_copied_;
  next_part_ = end;  // all of whole parts: only the last can grow
  if (head) {
    saved_through_ = max_id_;
    saved_index_through_ = max_index_id_;
    saved_apps_ = apps_copied_;
  }
  return {};
}

Outcome<IndexTotals> RankedSearch::catch_up(sqlite::Database& db,
                                            std::optional<sqlite::Transaction>& reading) {
  if (!registered_) {
    fts5_api* api = fts5_of(db.raw());
    if (api == nullptr ||
        api->xCreateFunction(api, kFunctionName, nullptr, ranked_hit, nullptr) != SQLITE_OK ||
        api->xCreateFunction(api, kWholeFunctionName, nullptr, ranked_all, nullptr) != SQLITE_OK) {
      return kByStatement;
    }
    registered_ = true;
  }
  // The copies are arrays by id: ids far beyond any real memory are left to the statement.
  for (const char* sql : {kMaxFrameId, kMaxIndexId}) {
    Result<int64_t> top = max_id_of(db, sql);
    if (!top) return top.failure();
    if (*top > kMaxDenseId) return kByStatement;
  }
  // One snapshot, and one lock of the file for all the reads of the search.
  if (!db.in_transaction()) {
    Result<sqlite::Transaction> begun = sqlite::Transaction::begin(db);
    if (!begun) return begun.failure();
    reading.emplace(std::move(*begun));
  }
  // Another connection's commit may have changed any row: nothing copied can be trusted.
  Result<int64_t> version = max_id_of(db, "PRAGMA data_version");
  if (!version) return version.failure();
  if (*version != data_version_) {
    clear();
    data_version_ = *version;
  }
  if (!saved_known_) {
    saved_known_ = true;
    if (max_id_ == 0 && max_index_id_ == 0) {
      Result<bool> loaded = load_saved(db);
      if (!loaded) return loaded.failure();
    }
  }
  if (Result<void> fresh = refresh(db); !fresh) return fresh.failure();
  if (Result<void> fresh = refresh_sizes(db); !fresh) return fresh.failure();
  Result<std::optional<IndexTotals>> totals = index_totals(db);
  if (!totals) return totals.failure();
  if (!*totals) return kByStatement;  // FTS5 reports such an index as it sees fit
  return **totals;
}

Result<std::vector<char>> RankedSearch::apps_passing(
    sqlite::Database& db, const std::optional<std::string>& app_pattern) {
  if (Result<void> copied = copy_apps(db); !copied) return copied.failure();
  Result<sqlite::Statement> like = db.prepare("SELECT ?1 LIKE ?2");
  if (!like) return like.failure();
  std::vector<char> passes(app_names_.size(), 1);
  for (size_t i = 0; i < app_names_.size(); ++i) {
    (void)like->reset();
    (void)like->bind(1, std::string_view(app_names_[i]));
    (void)like->bind(2, std::string_view(*app_pattern));
    Result<sqlite::Step> step = like->step();
    if (!step) return step.failure();
    passes[i] = like->column_type(0) != SQLITE_NULL && like->column_int64(0) != 0;
  }
  return passes;
}

Result<std::vector<std::optional<std::string>>> RankedSearch::words_of(
    sqlite::Database& db, const std::vector<std::string>& phrases) {
  // The term index answers for a phrase of one word where it holds FTS5's rows and no others,
  // and only a few blocks of rows lie outside its runs (read from their own word lists).
  constexpr int64_t kMostTailBlocks = 4;
  terms_.stop();
  Result<std::optional<term_index::State>> state = term_index::read_state(db);
  if (!state) return state.failure();
  if (*state && (*state)->rows == index_rows_ && (*state)->tokens == index_tokens_ &&
      max_index_id_ - (*state)->merged_rows() < kMostTailBlocks * (*state)->block_rows) {
    // One that cannot be read (it is damaged) leaves the search to FTS5's own index.
    if (!terms_.follow(db, **state, max_index_id_)) terms_.stop();
  }
  std::vector<std::optional<std::string>> words(phrases.size());
  bool probed = false;
  for (size_t i = 0; terms_.following() && i < phrases.size(); ++i) {
    Result<std::optional<std::string>> word = word_of(db, phrases[i]);
    if (!word) return word.failure();
    words[i] = std::move(*word);
    if (!words[i] || probed) continue;
    // FTS5's own index must still be readable: a damaged one is the search's error, as it is
    // the statement's.
    Result<sqlite::Statement> probe =
        db.prepare("SELECT 1 FROM frames_fts WHERE frames_fts MATCH ?1 LIMIT 1");
    if (!probe) return probe.failure();
    std::string exact = "\"";
    for (char c : *words[i]) exact += c == '"' ? std::string("\"\"") : std::string(1, c);
    exact += '"';
    if (Result<sqlite::Step> step = probe->run(exact); !step) return step.failure();
    probed = true;
  }
  return words;
}

Outcome<void> RankedSearch::score(sqlite::Database& db, const std::vector<std::string>& phrases,
                                  const std::vector<std::optional<std::string>>& words,
                                  const IndexTotals& totals,
                                  const std::vector<sqlite::Database*>& readers,
                                  std::vector<std::optional<Postings>> ahead, Touched& touched) {
  const double rows = static_cast<double>(totals.rows);
  const Bm25 bm25(static_cast<double>(totals.tokens) / rows, largest_tokens_);
  if (ahead.size() != phrases.size()) ahead = read_ahead_of(db, phrases, words, readers);
  Postings scratch;
  for (size_t i = 0; i < phrases.size(); ++i) {
    Outcome<const Postings*> found = postings_of(db, phrases[i], words[i], scratch, ahead[i]);
    if (!found) return found.stop();
    const Postings& postings = **found;
    const int64_t hit_rows = postings.count + postings.elsewhere;
    // FTS5 calls an index with matches but no rows corrupt: its own error is the answer.
    if (hit_rows > 0 && totals.rows <= 0) return kByStatement;
    add_scores(postings, Bm25::idf(rows, hit_rows), bm25, (readers.size() + 1) * kSlicesEach,
               touched);
  }
  return {};
}

void RankedSearch::score_part(const std::vector<uint8_t>& part, double idf, const Bm25& bm25,
                              Touched& touched) {
  const size_t frames = scores_.size();
  double* score_of = scores_.data();
  const std::vector<int32_t>& tokens = tokens_;
  uint32_t rowid = 0;
  for (const uint8_t *at = part.data(), *end = at + part.size(); at < end;) {
    uint32_t freq = 0;
    if (end - at >= 2 && ((at[0] | at[1]) & 0x80) == 0) {  // as most are: a byte each
      rowid += at[0];
      freq = at[1];
      at += 2;
    } else {
      rowid += get_varint32(at);
      freq = get_varint32(at);
    }
    if (rowid >= frames || !touched.may_pass(rowid)) continue;  // no frame, or out of time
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

void RankedSearch::add_scores(const Postings& postings, double idf, const Bm25& bm25,
                              size_t most_threads, Touched& touched) {
  const size_t parts = postings.more.size() + 1;
  auto part = [&](size_t i) -> const std::vector<uint8_t>& {
    return i == 0 ? postings.bytes : postings.more[i - 1];
  };
  // A common word read in parts has its parts' rows (each part its own) scored side by side,
  // each thread taking the next part left (one that waits for a core is not waited for): every
  // row still adds its phrases' shares in query order.
  const size_t threads = std::min(parts, most_threads);
  if (threads > 1 && size_t(postings.count) > touched.most) {
    touched.all = true;
    std::atomic<size_t> next{0};
    auto score = [&](size_t) {
      Touched none{{}, true, 0, touched.in_time};
      for (size_t i = next++; i < parts; i = next++) score_part(part(i), idf, bm25, none);
    };
    helpers_.run(threads, score);
    return;
  }
  for (size_t i = 0; i < parts; ++i) score_part(part(i), idf, bm25, touched);
}

std::vector<int64_t> RankedSearch::select(Touched& touched, double since, double until,
                                          const std::optional<std::vector<char>>& apps,
                                          int64_t limit) {
  const size_t wanted = limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
  // `best`: a heap whose front is the worst kept row.
  auto consider = [&](std::vector<Ranked>& best, size_t id, double score) {
    const Ranked row{-1.0 * score, int64_t(id)};
    // Most rows cannot displace the worst kept one: that is settled before the filters.
    if (best.size() == wanted && !(row < best.front())) return;
    const double ts = ts_[id];
    if (!(ts >= since && ts <= until)) return;
    if (apps && (app_[id] < 0 || !(*apps)[size_t(app_[id])])) return;
    if (best.size() < wanted) {
      best.push_back(row);
      std::push_heap(best.begin(), best.end());
    } else {
      std::pop_heap(best.begin(), best.end());
      best.back() = row;
      std::push_heap(best.begin(), best.end());
    }
  };
  std::vector<Ranked> best;
  if (wanted > 0 && touched.all) {
    // The spans of ids side by side, each thread taking the next one left and keeping the best
    // rows of its own; the best of all those are the best. In ascending ids a row displaces the
    // worst kept one only with a higher score (on a tie the kept one's lower id wins), so that
    // most rows are passed over by one comparison. Each span's scores are set back to -1 once
    // it was looked at.
    double* score = scores_.data();
    const size_t end = scores_.size();
    const size_t spans = (end + kSpanIds - 1) / kSpanIds;
    const size_t threads = std::min(spans, kSelectThreads);
    std::vector<std::vector<Ranked>> kept(threads);
    std::atomic<size_t> next{0};
    helpers_.run(threads, [&](size_t t) {
      double floor = -0.5;  // below every matched row's score, above the others' -1
      for (size_t span = next++; span < spans; span = next++) {
        const size_t first = span * kSpanIds;
        if (!touched.may_pass(uint32_t(first))) continue;  // never scored
        const size_t last = std::min(end, first + kSpanIds);
        for (size_t id = first; id < last; ++id) {
          if (!(score[id] > floor)) continue;
          consider(kept[t], id, score[id]);
          if (kept[t].size() == wanted) floor = -kept[t].front().rank;
        }
        std::fill(score + first, score + last, -1.0);
      }
    });
    touched.cleared = true;
    for (std::vector<Ranked>& some : kept) best.insert(best.end(), some.begin(), some.end());
    std::sort(best.begin(), best.end());
    if (best.size() > wanted) best.resize(wanted);
  } else if (wanted > 0) {
    for (uint32_t id : touched.ids) consider(best, id, scores_[id]);
    std::sort_heap(best.begin(), best.end());
  }
  std::vector<int64_t> ids;
  ids.reserve(best.size());
  for (const Ranked& row : best) ids.push_back(row.id);
  return ids;
}

void RankedSearch::clear() {
  saved_known_ = false;
  saved_through_ = saved_index_through_ = -1;
  saved_apps_ = false;
  saving_ = false;
  frames_ = 0;
  tokens_.clear();
  index_rows_ = index_tokens_ = 0;
  max_index_id_ = 0;
  largest_tokens_ = 0;
  ts_.clear();
  spans_.clear();
  app_.clear();
  app_names_.clear();
  app_ids_.clear();
  apps_copied_ = true;
  max_id_ = 0;
  clear_postings();
}

void RankedSearch::clear_postings() {
  ++generation_;
  postings_.clear();
  postings_bytes_ = 0;
  recent_ready_ = false;
  terms_.forget();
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
    spans_.resize((ts_.size() + kSpanIds - 1) / kSpanIds);
  }
  if (first) apps_copied_ = false;
  Result<void> read = rows->each_row([&] {
    const int64_t id = rows->column_int64(0);
    if (id < 0) return;
    const int type = rows->column_type(1);
    // A time stored as text, a BLOB or NULL never lies within numeric bounds.
    ts_[size_t(id)] = type == SQLITE_FLOAT || type == SQLITE_INTEGER
                          ? rows->column_double(1)
                          : std::numeric_limits<double>::quiet_NaN();
    note_time(spans_, size_t(id), ts_[size_t(id)]);
    ++frames_;
    if (!first) copy_app(*rows, 2, id);
  });
  if (!read) return read;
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
  Result<void> read = rows->each_row([&] {
    const int64_t id = rows->column_int64(0);
    if (id >= 0 && size_t(id) < app_.size()) copy_app(*rows, 1, id);
  });
  if (!read) return read;
  apps_copied_ = true;
  return {};
}

Result<void> RankedSearch::forget_saved(sqlite::Database& db) {
  return db.exec("DELETE FROM frames_copy");
}

Result<bool> RankedSearch::load_saved(sqlite::Database& db) {
  Result<sqlite::Statement> parts = db.prepare("SELECT part,bytes FROM frames_copy ORDER BY part");
  if (!parts) return false;  // a file without the table keeps nothing
  Result<sqlite::Step> step = parts->step();
  if (!step) return step.failure();
  if (*step != sqlite::Step::kRow || parts->column_int64(0) != 0) return false;
  // What they hold.
  const std::string_view head = parts->column_bytes(1);
  const auto* at = reinterpret_cast<const uint8_t*>(head.data());
  const auto* end = at + head.size();
  uint64_t fields[9] = {};
  for (uint64_t& field : fields) {
    if (!get_varint(at, end, &field)) return false;
  }
  const auto [format, through, index_through, frames, index_rows, index_tokens, largest, apps_known,
              apps] = fields;
  if (format != uint64_t(kSavedFormat) || through > uint64_t(kMaxDenseId) ||
      index_through > uint64_t(kMaxDenseId) || largest > uint64_t(INT32_MAX)) {
    return false;
  }
  std::deque<std::string> names;
  for (uint64_t i = 0; i < apps; ++i) {
    uint64_t length = 0;
    if (!get_varint(at, end, &length) || length > uint64_t(end - at)) return false;
    names.emplace_back(reinterpret_cast<const char*>(at), size_t(length));
    at += length;
  }
  // They agree with the file where no frame or index row they hold went away: the largest ids
  // are still there, and the frames are those they hold and those added since.
  Result<int64_t> top = max_id_of(db, kMaxFrameId);
  if (!top) return top.failure();
  Result<int64_t> index_top = max_id_of(db, kMaxIndexId);
  if (!index_top) return index_top.failure();
  if (*top < int64_t(through) || *index_top < int64_t(index_through)) return false;
  Result<int64_t> all = max_id_of(db, "SELECT count(*) FROM frames");  // counts the pages alone
  if (!all) return all.failure();
  Result<int64_t> added = count_of(db, "SELECT count(*) FROM frames WHERE id>?1", int64_t(through));
  if (!added) return added.failure();
  if (*all != int64_t(frames) + *added) return false;

  const size_t ids = size_t(std::max(through, index_through)) + 1;
  std::vector<double> ts(size_t(through) + 1, std::numeric_limits<double>::quiet_NaN());
  std::vector<Span> spans((ts.size() + kSpanIds - 1) / kSpanIds);
  std::vector<int32_t> app(ts.size(), -1);
  std::vector<int32_t> tokens(size_t(index_through) + 1, -1);
  size_t next = 0;
  for (int64_t part = 1; next < ids; ++part) {
    if (Result<sqlite::Step> row = parts->step(); !row)
      return row.failure();
    else if (*row != sqlite::Step::kRow || parts->column_int64(0) != part)
      return false;
    const std::string_view bytes = parts->column_bytes(1);
    const size_t count = std::min<size_t>(kSavedIds, ids - next);
    if (bytes.size() != count * kSavedIdBytes) return false;
    for (size_t i = 0; i < count; ++i, ++next) {
      const char* entry = bytes.data() + i * kSavedIdBytes;
      double time = 0;
      int32_t size = 0, number = 0;
      std::memcpy(&time, entry, sizeof(time));
      std::memcpy(&size, entry + sizeof(time), sizeof(size));
      std::memcpy(&number, entry + sizeof(time) + sizeof(size), sizeof(number));
      if (number < -1 || number >= int32_t(names.size())) return false;
      if (next < ts.size()) {
        ts[next] = time;
        app[next] = number;
        note_time(spans, next, time);
      }
      if (next < tokens.size()) tokens[next] = size;
    }
  }
  ts_ = std::move(ts);
  spans_ = std::move(spans);
  app_ = std::move(app);
  tokens_ = std::move(tokens);
  app_names_ = std::move(names);
  app_ids_.clear();
  for (size_t i = 0; i < app_names_.size(); ++i) app_ids_.emplace(app_names_[i], int32_t(i));
  apps_copied_ = apps_known != 0;
  saved_apps_ = apps_copied_;
  max_id_ = int64_t(through);
  frames_ = int64_t(frames);
  max_index_id_ = int64_t(index_through);
  index_rows_ = int64_t(index_rows);
  index_tokens_ = int64_t(index_tokens);
  largest_tokens_ = int32_t(largest);
  saved_through_ = max_id_;
  saved_index_through_ = max_index_id_;
  return true;
}

Result<void> RankedSearch::write_saved(sqlite::Database& db, size_t first, size_t end, bool head) {
  Result<sqlite::Statement> insert =
      db.prepare("INSERT OR REPLACE INTO frames_copy(part,bytes) VALUES (?1,?2)");
  if (!insert) return insert.failure();
  std::string bytes;
  const size_t ids = size_t(std::max(max_id_, max_index_id_)) + 1;
  for (size_t part = first; part < end; ++part) {
    const size_t from = part * size_t(kSavedIds);
    const size_t count = std::min<size_t>(kSavedIds, ids - from);
    bytes.resize(count * kSavedIdBytes);
    for (size_t i = 0; i < count; ++i) {
      const size_t id = from + i;
      const double time = id < ts_.size() ? ts_[id] : std::numeric_limits<double>::quiet_NaN();
      const int32_t size = id < tokens_.size() ? tokens_[id] : -1;
      const int32_t number = id < app_.size() ? app_[id] : -1;
      char* entry = bytes.data() + i * kSavedIdBytes;
      std::memcpy(entry, &time, sizeof(time));
      std::memcpy(entry + sizeof(time), &size, sizeof(size));
      std::memcpy(entry + sizeof(time) + sizeof(size), &number, sizeof(number));
    }
    if (Result<sqlite::Step> done = insert->run(int64_t(part + 1), sqlite::Blob{bytes}); !done) {
      return done.failure();
    }
  }
  if (!head) return {};
  bytes.clear();
  for (uint64_t field :
       {uint64_t(kSavedFormat), uint64_t(max_id_), uint64_t(max_index_id_), uint64_t(frames_),
        uint64_t(index_rows_), uint64_t(index_tokens_), uint64_t(std::max(largest_tokens_, 0)),
        uint64_t(apps_copied_), uint64_t(app_names_.size())}) {
    put_varint(bytes, field);
  }
  for (const std::string& name : app_names_) {
    put_varint(bytes, name.size());
    bytes += name;
  }
  if (Result<sqlite::Step> done = insert->run(int64_t(0), sqlite::Blob{bytes}); !done) {
    return done.failure();
  }
  return {};
}

Result<void> RankedSearch::refresh_sizes(sqlite::Database& db) {
  Result<int64_t> top = max_id_of(db, kMaxIndexId);
  if (!top) return top.failure();
  const int64_t max_id = *top;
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
  Result<void> read = rows->each_row([&] {
    const int64_t id = rows->column_int64(0);
    if (id < 0 || id > max_id) return;
    if (static_cast<uint64_t>(id) >= tokens_.size()) tokens_.resize(size_t(id) + 1, -1);
    const int32_t size =
        rows->column_type(1) == SQLITE_BLOB ? size_record_total(rows->column_bytes(1)) : -1;
    tokens_[size_t(id)] = size;
    largest_tokens_ = std::max(largest_tokens_, size);
    if (size >= 0) {
      ++index_rows_;
      index_tokens_ += size;
    }
  });
  if (!read) return read;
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
  Result<void> copied = rows->each_row([&]() -> Result<void> {
    const std::string text = texts_.indexed_text(rows->column_bytes(3), db);
    if (Result<void> bound =
            insert->bind_all(rows->column_int64(0), std::nullopt, std::nullopt, std::nullopt);
        !bound) {
      return bound;
    }
    sqlite3_bind_text(insert->raw(), 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    for (int column : {1, 2}) {
      if (rows->column_type(column) != SQLITE_NULL) {
        const std::string_view value = rows->column_bytes(column);
        sqlite3_bind_text(insert->raw(), column == 1 ? 4 : 3, value.data(), int(value.size()),
                          SQLITE_TRANSIENT);
      }
    }
    if (Result<sqlite::Step> done = insert->step(); !done) return done.failure();
    ++added;
    return {};
  });
  if (!copied) return copied;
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
  if (same) {
    Result<void> compared = sizes->each_row([&] {
      const int64_t id = sizes->column_int64(0);
      same = id > 0 && size_t(id) < tokens_.size() &&
             size_record_total(sizes->column_bytes(1)) == tokens_[size_t(id)];
      return same;
    });
    if (!compared) return compared;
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

template <class Word>
Outcome<void> RankedSearch::read_terms(sqlite::Database& db, const Word& word, int64_t after,
                                       Postings& into, term_index::Reader::Scratch& scratch,
                                       const term_index::Reader::Slice& slice) const {
  const std::vector<int32_t>& tokens = tokens_;
  // A row whose size was not copied is not one this search knows.
  return terms_.read(db, word, after, slice, scratch, [&](int64_t row, uint32_t count) {
    return row >= 0 && static_cast<uint64_t>(row) < tokens.size() && tokens[size_t(row)] >= 0 &&
           into.add(uint32_t(row), count);
  });
}

Outcome<void> RankedSearch::pass_whole(sqlite::Database& db, const std::string& phrase,
                                       Postings& into) {
  Result<sqlite::Statement> stmt = db.prepare(std::string("SELECT ") + kWholeFunctionName +
                                              "(frames_fts, ?2) FROM main.frames_fts WHERE "
                                              "frames_fts MATCH ?1 LIMIT 1");
  if (!stmt) return stmt.failure();
  if (Result<void> bound = stmt->bind_all(phrase, std::nullopt); !bound) return bound.failure();
  Pass pass{&tokens_, &into, false};
  return run_pass(*stmt, pass);
}

Outcome<void> RankedSearch::pass_from(sqlite::Database& db, const std::string& phrase, bool recent,
                                      int64_t from, Postings& into) {
  const std::string schema = recent ? "temp" : "main";
  const std::string table = recent ? "tolvy_recent" : "frames_fts";
  Result<sqlite::Statement> stmt =
      db.prepare("SELECT 1 FROM " + schema + "." + table + " WHERE " + table +
                 " MATCH ?1 AND rowid>=?3 AND " + kFunctionName + "(" + table + ", ?2)");
  if (!stmt) return stmt.failure();
  if (Result<void> bound = stmt->bind_all(phrase, std::nullopt, from); !bound) {
    return bound.failure();
  }
  Pass pass{&tokens_, &into, false};
  return run_pass(*stmt, pass);
}

Outcome<const RankedSearch::Postings*> RankedSearch::postings_of(
    sqlite::Database& db, const std::string& phrase, const std::optional<std::string>& word,
    Postings& scratch, std::optional<Postings>& read_ahead) {
  ++clock_;
  if (auto kept = postings_.find(phrase); kept != postings_.end()) {
    Postings& postings = kept->second;
    postings.used = clock_;
    if (postings.through >= max_index_id_) return &postings;
    return extend(db, phrase, word, postings, scratch);  // rows were added since
  }
  scratch = Postings{};
  if (word && read_ahead) {
    scratch = std::move(*read_ahead);
    if (scratch.through < max_index_id_) {  // read in an earlier snapshot
      ++term_reads_;
      Outcome<void> read = read_terms(db, *word, scratch.through, scratch, scratch_, {});
      if (!read) return read.stop();
    }
  } else if (word) {
    ++term_reads_;
    Outcome<void> read = read_terms(db, *word, -1, scratch, scratch_, {});
    if (!read) return read.stop();
  } else {
    Outcome<void> read = pass_whole(db, phrase, scratch);
    if (!read) return read.stop();
  }
  scratch.through = max_index_id_;
  scratch.used = clock_;
  scratch.bytes.shrink_to_fit();
  for (std::vector<uint8_t>& part : scratch.more) part.shrink_to_fit();
  return keep(phrase, scratch);
}

Outcome<const RankedSearch::Postings*> RankedSearch::extend(sqlite::Database& db,
                                                            const std::string& phrase,
                                                            const std::optional<std::string>& word,
                                                            Postings& postings, Postings& scratch) {
  postings_bytes_ -= bytes_of(phrase, postings);
  Outcome<void> read;
  if (word) {
    ++term_reads_;
    read = read_terms(db, *word, postings.through, postings, scratch_, {});
  } else {
    // From the recent rows' own small index where it holds them all: the full index would
    // gather the whole list of every word the phrase starts before seeking its end.
    const bool recent =
        recent_ready_ && recent_through_ == max_index_id_ && postings.through >= recent_base_;
    read = pass_from(db, phrase, recent, postings.through + 1, postings);
  }
  if (!read) {
    postings_.erase(phrase);
    return read.stop();
  }
  postings.through = max_index_id_;
  const size_t bytes = bytes_of(phrase, postings);
  if (bytes > cache_bytes_) {  // too large to keep now: used once more, then forgotten
    scratch = std::move(postings);
    postings_.erase(phrase);
    return &scratch;
  }
  postings_bytes_ += bytes;
  evict_for(0, &postings);
  return &postings;
}

const RankedSearch::Postings* RankedSearch::keep(const std::string& phrase, Postings& postings) {
  const size_t bytes = bytes_of(phrase, postings);
  if (bytes > cache_bytes_) return &postings;
  evict_for(bytes, nullptr);
  Postings& kept = postings_.emplace(phrase, std::move(postings)).first->second;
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

std::vector<size_t> RankedSearch::cold_words(
    const std::vector<std::string>& phrases,
    const std::vector<std::optional<std::string>>& words) const {
  std::vector<size_t> cold;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (words[i] && postings_.find(phrases[i]) == postings_.end()) cold.push_back(i);
  }
  return cold;
}

std::vector<sqlite::Database*> RankedSearch::same_state(
    const std::vector<sqlite::Database*>& readers, std::vector<sqlite::Transaction>& reading) {
  const term_index::State& state = terms_.state();
  std::vector<sqlite::Database*> same;
  reading.reserve(readers.size());
  for (sqlite::Database* reader : readers) {
    Result<sqlite::Transaction> begun = sqlite::Transaction::begin(*reader);
    if (!begun) continue;
    // The snapshot starts with this first read; the term index's totals change with every write.
    Result<std::optional<term_index::State>> seen = term_index::read_state(*reader);
    if (!seen || !*seen || (*seen)->rows != state.rows || (*seen)->tokens != state.tokens ||
        (*seen)->merged != state.merged) {
      continue;
    }
    reading.push_back(std::move(*begun));
    same.push_back(reader);
  }
  return same;
}

std::vector<std::optional<RankedSearch::Postings>> RankedSearch::read_ahead_of(
    sqlite::Database& db, const std::vector<std::string>& phrases,
    const std::vector<std::optional<std::string>>& words,
    const std::vector<sqlite::Database*>& readers) {
  const std::vector<size_t> cold = cold_words(phrases, words);
  if (cold.empty() || readers.empty()) return std::vector<std::optional<Postings>>(phrases.size());
  // Each word in as many slices of rows as there are connections, each connection a slice of
  // every word.
  std::vector<sqlite::Transaction> reading;
  std::vector<sqlite::Database*> connections{&db};
  for (sqlite::Database* reader : same_state(readers, reading)) connections.push_back(reader);
  return read_slices(phrases.size(), words, cold, connections);
}

std::vector<std::optional<RankedSearch::Postings>> RankedSearch::read_ahead_unlocked(
    std::optional<sqlite::Transaction>& reading, const std::vector<std::string>& phrases,
    const std::vector<std::optional<std::string>>& words,
    const std::vector<sqlite::Database*>& readers, const Unlocked& unlocked) {
  const std::vector<size_t> cold = cold_words(phrases, words);
  // Begun while the lock is held, the readers' snapshots are db's: no write comes between.
  std::vector<sqlite::Transaction> snapshots;
  const std::vector<sqlite::Database*> connections = same_state(readers, snapshots);
  if (cold.empty() || connections.empty()) {
    return std::vector<std::optional<Postings>>(phrases.size());
  }
  // db's own ends first: the connection is the writers' meanwhile.
  (void)reading->commit();
  reading.reset();
  std::vector<std::optional<Postings>> ahead;
  unlocked([&] {
    ahead = read_slices(phrases.size(), words, cold, connections);
    snapshots.clear();
  });
  return ahead;
}

std::vector<std::optional<RankedSearch::Postings>> RankedSearch::read_slices(
    size_t words_in_all, const std::vector<std::optional<std::string>>& words,
    const std::vector<size_t>& cold, const std::vector<sqlite::Database*>& connections) {
  std::vector<std::optional<Postings>> ahead(words_in_all);
  // kSlicesEach slices for each connection, so that a common word's parts are scored on more
  // threads than there are connections; as many as there are runs where they are more, so that
  // no slice holds two runs of a word beside slices of one (read last, it would be waited for).
  const size_t n = connections.size();
  const size_t count = std::max(n * kSlicesEach, term_index::runs_of(terms_.state()).size());
  const std::vector<term_index::Reader::Slice> slices = terms_.slices(count);
  std::vector<std::vector<Postings>> parts(cold.size(), std::vector<Postings>(count));
  std::vector<std::vector<char>> sure(cold.size(), std::vector<char>(count, 0));
  if (reader_scratch_.size() < n) reader_scratch_.resize(n);
  // Each word's words are found once, in ranges side by side on the connections (all of one
  // snapshot), the first word's first; the connection that finds a word's last range joins them,
  // to serve every slice of the word.
  using Prefix = term_index::Reader::Prefix;
  std::vector<size_t> first_range{0};
  for (size_t k : cold) {
    first_range.push_back(first_range.back() + term_index::Reader::ranges_of(*words[k]));
  }
  std::vector<std::optional<Prefix>> ranges(first_range.back());
  std::vector<std::atomic<size_t>> ranges_left(cold.size());
  for (size_t k = 0; k < cold.size(); ++k) ranges_left[k] = first_range[k + 1] - first_range[k];
  std::atomic<size_t> next_range{0};
  std::vector<std::optional<Prefix>> prefixes(cold.size());
  std::vector<std::atomic<bool>> found(cold.size());
  auto find = [&](size_t c) {
    for (size_t p = next_range++; p < ranges.size(); p = next_range++) {
      const size_t k = size_t(std::upper_bound(first_range.begin(), first_range.end(), p) -
                              first_range.begin()) -
                       1;
      Outcome<Prefix> range = terms_.prefix(*connections[c], *words[cold[k]], p - first_range[k]);
      if (range) ranges[p] = std::move(*range);
      if (ranges_left[k].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      // The word's last range: the others were found before.
      std::vector<Prefix> all;
      for (size_t q = first_range[k]; q < first_range[k + 1] && ranges[q]; ++q) {
        all.push_back(std::move(*ranges[q]));
      }
      if (all.size() == first_range[k + 1] - first_range[k]) {
        prefixes[k] = term_index::Reader::joined(all);
      }
      found[k].store(true, std::memory_order_release);
      found[k].notify_all();
    }
  };
  // Then each connection takes the next slice still to read, the first word's first, of the
  // words whose words were found: one whose thread waits for a core (or whose slices hold more
  // rows of the word) is not waited for by the rest.
  std::vector<std::atomic<size_t>> taken(cold.size());
  auto read = [&](size_t c) {
    find(c);
    for (;;) {
      size_t waiting = cold.size();  // the first word whose words are still being found
      size_t k = 0, slice = count;
      for (; k < cold.size() && slice == count; ++k) {
        if (taken[k].load(std::memory_order_relaxed) >= count) continue;
        if (!found[k].load(std::memory_order_acquire)) {
          waiting = std::min(waiting, k);
          continue;
        }
        slice = std::min(taken[k]++, count);
      }
      if (slice == count) {
        if (waiting == cold.size()) return;
        found[waiting].wait(false, std::memory_order_acquire);
        continue;
      }
      --k;
      // A word whose words could not be found is not sure: it is read again on the store's
      // connection, which says why.
      if (!prefixes[k]) continue;
      Postings& part = parts[k][slice];
      sure[k][slice] =
          read_terms(*connections[c], *prefixes[k], -1, part, reader_scratch_[c], slices[slice])
              .ok();
      // Kept at the size they hold, here on the connections' threads.
      part.bytes.shrink_to_fit();
    }
  };
  helpers_.run(n, read);
  for (size_t k = 0; k < cold.size(); ++k) {
    Postings whole;
    bool whole_sure = true;
    for (size_t slice = 0; slice < count && whole_sure; ++slice) {
      whole_sure = sure[k][slice] && whole.append(std::move(parts[k][slice]));
    }
    if (!whole_sure) continue;
    whole.through = max_index_id_;
    ahead[cold[k]] = std::move(whole);
    ++term_reads_;
  }
  return ahead;
}

}  // namespace tolvy::store
