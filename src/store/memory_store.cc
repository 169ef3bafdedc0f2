#include "store/memory_store.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "store/internal/outcome.h"
#include "store/internal/query.h"
#include "store/internal/ranked_search.h"
#include "store/internal/statement_search.h"
#include "store/internal/stored_text.h"
#include "store/internal/term_index.h"

namespace tolvy::store {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSchema = R"(PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;
    CREATE TABLE IF NOT EXISTS frames(id INTEGER PRIMARY KEY, ts REAL NOT NULL, last_seen REAL NOT NULL,
    app TEXT, bundle TEXT, title TEXT, ztext BLOB);
    CREATE INDEX IF NOT EXISTS frames_ts ON frames(ts);
    CREATE VIRTUAL TABLE IF NOT EXISTS frames_fts USING fts5(text, title, app, content='', contentless_delete=1,
    tokenize='unicode61 remove_diacritics 2');)";
constexpr std::string_view kAddRemote = "ALTER TABLE frames ADD COLUMN remote TEXT";
constexpr std::string_view kAddSynced =
    "ALTER TABLE frames ADD COLUMN synced INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kIndexes =
    R"(CREATE UNIQUE INDEX IF NOT EXISTS frames_remote ON frames(remote) WHERE remote IS NOT NULL;
    CREATE INDEX IF NOT EXISTS frames_unsynced ON frames(synced) WHERE synced = 0;)";

constexpr std::string_view kSelectById =
    "SELECT id,ts,last_seen,app,title,ztext FROM frames WHERE id=?1";
constexpr std::string_view kSelectRange =
    "SELECT id,ts,last_seen,app,title,ztext FROM frames WHERE ts>=?1 AND ts<=?2 ORDER BY ts "
    "LIMIT ?3";
constexpr std::string_view kSearchHead =
    "SELECT f.id,f.ts,f.last_seen,f.app,f.title,f.ztext FROM frames_fts JOIN frames f ON "
    "f.id=frames_fts.rowid WHERE frames_fts MATCH ?1 AND f.ts>=?2 AND f.ts<=?3";
constexpr std::string_view kSearchAppFilter = " AND f.app LIKE ?5";
constexpr std::string_view kSearchTail = " ORDER BY frames_fts.rank LIMIT ?4";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM frames";
constexpr std::string_view kErase =
    "DELETE FROM frames; DELETE FROM frames_fts; DELETE FROM frames_dictionaries;";
constexpr std::string_view kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view kLastId = "SELECT max(id) FROM frames";
constexpr std::string_view kDeleteOldIndex =
    "DELETE FROM frames_fts WHERE rowid IN (SELECT id FROM frames WHERE last_seen<?1)";
constexpr std::string_view kDeleteOld = "DELETE FROM frames WHERE last_seen<?1";
constexpr std::string_view kSelectOld = "SELECT id FROM frames WHERE last_seen<?1 ORDER BY id";
constexpr std::string_view kSelectToFill =
    "SELECT id,app,title,ztext FROM frames f WHERE id>=?1 AND id<=?2 AND EXISTS (SELECT 1 FROM "
    "frames_fts_docsize d WHERE d.id=f.id) ORDER BY id LIMIT ?3";
constexpr std::string_view kSelectUnsynced =
    "SELECT id,ts,last_seen,app,title,ztext FROM frames WHERE synced=0 AND remote IS NULL ORDER "
    "BY id LIMIT ?1";
constexpr std::string_view kMarkSynced = "UPDATE frames SET synced=1 WHERE id=?1 AND last_seen<=?2";
constexpr std::string_view kFindRemote = "SELECT id FROM frames WHERE remote=?1";
constexpr std::string_view kRaiseLastSeen =
    "UPDATE frames SET last_seen=MAX(last_seen, ?1) WHERE id=?2";
constexpr std::string_view kInsertLocal =
    "INSERT INTO frames(ts,last_seen,app,bundle,title,ztext) VALUES (?1,?1,?2,?3,?4,?5)";
constexpr std::string_view kTouch =
    "UPDATE frames SET last_seen=?1, synced=0 WHERE id=?2 AND remote IS NULL";
constexpr std::string_view kInsertImported =
    "INSERT INTO frames(ts,last_seen,app,bundle,title,ztext,remote,synced) VALUES "
    "(?1,?2,?3,'',?4,?5,?6,1)";
constexpr std::string_view kInsertIndex =
    "INSERT INTO frames_fts(rowid,text,title,app) VALUES (?1,?2,?3,?4)";
constexpr std::string_view kResetSync = "UPDATE frames SET synced=0 WHERE remote IS NULL";

const char* const kColumnNames[] = {"id", "ts", "last_seen", "app", "title", "ztext"};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Failure column_error(const sqlite::Statement& row, int column) {
  return fail(std::string("Invalid column type ") + type_name(row.column_type(column)) +
              " at index: " + std::to_string(column) + ", name: " + kColumnNames[column]);
}

Result<double> real_column(const sqlite::Statement& row, int column) {
  int type = row.column_type(column);
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return row.column_double(column);
  return column_error(row, column);
}

Result<std::string> text_column(const sqlite::Statement& row, int column) {
  int type = row.column_type(column);
  if (type == SQLITE_NULL) return std::string();
  if (type != SQLITE_TEXT) return column_error(row, column);
  Result<std::string> text = decode_utf8(row.column_bytes(column));
  if (!text) return fail(text.error() + " at index: " + std::to_string(column));
  return text;
}

// The term index keeps the words a transaction numbered once the transaction committed.
struct Settle {
  explicit Settle(term_index::Writer& writer) : writer(writer) {}
  ~Settle() { writer.settle(committed); }
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;
  term_index::Writer& writer;
  bool committed = false;
};

Result<int64_t> last_id(sqlite::Database& db) {
  Result<sqlite::Statement> stmt = db.prepare(kLastId);
  if (!stmt) return stmt.failure();
  if (Result<sqlite::Step> step = stmt->step(); !step) return step.failure();
  return stmt->column_int64(0);  // 0 for an empty table
}

Result<void> run_alone(sqlite::Database& db, std::string_view sql) {
  Result<sqlite::Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.failure();
  Result<sqlite::Step> step = stmt->step();
  if (!step) return step.failure();
  return {};
}

}  // namespace

Json frame_row_json(const FrameRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["ts"] = row.ts;
  out["last_seen"] = row.last_seen;
  out["app"] = row.app;
  out["title"] = row.title;
  out["text"] = row.text;
  out["snippet"] = row.snippet ? Json(*row.snippet) : Json(nullptr);
  return out;
}

Json sync_frame_json(const SyncFrame& frame) {
  Json out = Json::object();
  out["key"] = frame.key;
  out["id"] = frame.id;
  out["ts"] = frame.ts;
  out["lastSeen"] = frame.last_seen;
  out["app"] = frame.app;
  out["title"] = frame.title;
  out["text"] = frame.text;
  return out;
}

std::string compress_text(std::string_view text) { return compress_with(text, nullptr); }

namespace {

// A row of (id, ts, last_seen, app, title, ztext) as a FrameRow with a null snippet.
Result<FrameRow> frame_from_row(const sqlite::Statement& row, StoredTexts& texts,
                                sqlite::Database& db) {
  if (row.column_type(5) != SQLITE_BLOB) return column_error(row, 5);
  if (row.column_type(0) != SQLITE_INTEGER) return column_error(row, 0);
  FrameRow frame;
  frame.id = row.column_int64(0);
  Result<double> ts = real_column(row, 1);
  if (!ts) return ts.failure();
  Result<double> last_seen = real_column(row, 2);
  if (!last_seen) return last_seen.failure();
  Result<std::string> app = text_column(row, 3);
  if (!app) return app.failure();
  Result<std::string> title = text_column(row, 4);
  if (!title) return title.failure();
  frame.ts = *ts;
  frame.last_seen = *last_seen;
  frame.app = std::move(*app);
  frame.title = std::move(*title);
  std::string_view ztext = row.column_bytes(5);
  std::optional<std::string> inflated = texts.text_of(ztext, db);
  if (inflated && is_valid_utf8(*inflated)) {
    frame.text = std::move(*inflated);
  } else {
    frame.text = decode_utf8_lossy(ztext);
  }
  return frame;
}

// Reads rows until the end: rows that fail to convert are left out; a stepping error ends the
// list, and is the list's error only where it is the first step's (`first_fails`: a broken index
// fails there, which is an error, not an empty answer).
Result<std::vector<FrameRow>> read_rows(sqlite::Statement& stmt, StoredTexts& texts,
                                        sqlite::Database& db, bool first_fails = false) {
  std::vector<FrameRow> rows;
  bool stepped = false;
  Result<void> read = stmt.each_row([&] {
    stepped = true;
    if (Result<FrameRow> row = frame_from_row(stmt, texts, db)) rows.push_back(std::move(*row));
  });
  if (!read && first_fails && !stepped) return read.failure();
  return rows;
}

}  // namespace

Result<std::shared_ptr<MemoryStore>> MemoryStore::open(const fs::path& data_folder,
                                                       int64_t block_rows) {
  // The connection is serialised by the store's own lock, so SQLite's per-connection mutex is
  // left out; a library built for one thread only could not be used from the recorder at all.
  if (sqlite3_threadsafe() == 0) return fail("SQLite is built for one thread only");
  Result<sqlite::Database> db =
      sqlite::Database::open((data_folder / kFileName).string(),
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  if (!db) return db.failure();
  Result<void> step = db->set_busy_timeout(5000);
  if (step) step = db->exec(kSchema);
  if (step) step = db->exec(StoredTexts::kTable);
  if (step) {
    (void)run_alone(*db, kAddRemote);  // fails once the column exists
    (void)run_alone(*db, kAddSynced);
    step = db->exec(kIndexes);
  }
  if (step) step = term_index::prepare(*db, block_rows);
  if (step) step = db->exec(RankedSearch::kSavedTable);
  if (!step) return step.failure();
  Result<std::optional<term_index::State>> terms = term_index::read_state(*db);
  if (!terms) return terms.failure();
  bool to_fill = *terms && !(*terms)->filled();
  if (*terms && !to_fill) {
    Result<bool> aside = term_index::keeps_tables_put_aside(*db);
    if (!aside) return aside.failure();
    to_fill = *aside;
  }
  std::shared_ptr<MemoryStore> store(new MemoryStore(data_folder, std::move(*db)));
  // Six at most, where the machine has the cores: a query has one to three words, each read in
  // slices of rows on all of them, and a two-letter prefix of a common word is a few thousand
  // words' lists (with three, such a query's lists took 20-30 ms to read on a million frames).
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  for (unsigned i = 0; i < std::min(cores, 6u); ++i) {
    Result<sqlite::Database> reader = sqlite::Database::open(
        (data_folder / kFileName).string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!reader || !reader->set_busy_timeout(5000)) break;  // searches read on db_ alone then
    // A small page cache each: a search reads most of its lists' pages once, and with SQLite's
    // 2 MB each the six were 9 MB more resident after the search mix on a million frames (for
    // 12 % more page reads from the system's cache, no slower).
    (void)reader->exec("PRAGMA cache_size=-512");
    store->readers_.push_back(std::move(*reader));
  }
  if (to_fill) store->filler_ = std::thread([raw = store.get()] { raw->fill_in_background(); });
  return store;
}

MemoryStore::MemoryStore(fs::path data_folder, sqlite::Database db)
    : data_folder_(std::move(data_folder)),
      db_(std::move(db)),
      ranked_(std::make_unique<RankedSearch>()),
      terms_(std::make_unique<term_index::Writer>()),
      texts_(std::make_unique<StoredTexts>()) {}

MemoryStore::~MemoryStore() {
  {
    std::lock_guard<std::mutex> lock(filler_mutex_);
    stopping_ = true;
  }
  filler_wake_.notify_all();
  if (filler_.joinable()) filler_.join();
}

void MemoryStore::fill_in_background() {
  // Small steps with pauses between, so that the recorder and searches go on meanwhile.
  constexpr int64_t kFillStep = 2000;
  constexpr auto kPause = std::chrono::milliseconds(20);
  for (;;) {
    Result<bool> more = fill_term_index(kFillStep);
    std::unique_lock<std::mutex> lock(filler_mutex_);
    if (!more || !*more || filler_wake_.wait_for(lock, kPause, [&] { return stopping_; })) return;
  }
}

Result<bool> MemoryStore::fill_term_index(int64_t most) {
  auto db = db_.lock();
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return transaction.failure();
  Settle words(*terms_);
  Result<sqlite::Statement> rows = db->prepare(kSelectToFill);
  if (!rows) return rows.failure();
  Result<bool> more =
      terms_->fill(*db, most, [&](int64_t from, int64_t to, int64_t limit) -> Result<int64_t> {
        if (Result<void> bound = rows->bind_all(from, to, limit); !bound) return bound.failure();
        int64_t next = to + 1, count = 0;
        Result<void> read = rows->each_row([&]() -> Result<void> {
          const int64_t id = rows->column_int64(0);
          // The columns as the full-text index was given them: the text inflated, or its own
          // bytes.
          const std::string text = texts_->indexed_text(rows->column_bytes(3), *db);
          Result<void> added =
              terms_->add(*db, id, text, rows->column_bytes(2), rows->column_bytes(1));
          if (!added) return added;
          if (++count == limit) next = id + 1;
          return {};
        });
        if (!read) return read.failure();
        return next;
      });
  if (!more) return more.failure();
  if (Result<void> commit = transaction->commit(); !commit) return commit.failure();
  words.committed = true;
  return *more;
}

Result<int64_t> MemoryStore::insert_frame(const NewFrame& frame) {
  // Before the lock: it is most of the work. A dictionary made meanwhile serves the next frames.
  const std::shared_ptr<const std::string> dictionary = texts_->newest();
  const std::string ztext = compress_with(frame.text, dictionary.get());
  auto db = db_.lock();
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return transaction.failure();
  Result<sqlite::Statement> row = db->prepare(kInsertLocal);
  if (!row) return row.failure();
  Result<sqlite::Step> done =
      row->run(frame.ts, frame.app, frame.display, frame.title, sqlite::Blob{ztext});
  if (!done) return done.failure();
  const int64_t id = db->last_insert_rowid();
  Result<sqlite::Statement> index = db->prepare(kInsertIndex);
  if (!index) return index.failure();
  done = index->run(id, frame.text, frame.title, frame.app);
  if (!done) return done.failure();
  Settle words(*terms_);
  if (Result<void> added = terms_->add(*db, id, frame.text, frame.title, frame.app); !added) {
    return added.failure();
  }
  if (Result<void> finished = terms_->finish(*db); !finished) return finished.failure();
  if (Result<void> commit = transaction->commit(); !commit) return commit.failure();
  words.committed = true;
  (void)texts_->renew(*db, id);  // the frame is stored whether or not a dictionary is made
  keep_search_copies(*db, id);
  return id;
}

void MemoryStore::keep_search_copies(sqlite::Database& db, int64_t last_id) {
  // Never waits for a search (it may be reading without the store lock): the next frame does it.
  std::unique_lock<std::mutex> searching(search_mutex_, std::try_to_lock);
  if (!searching.owns_lock()) return;
  // Copies that cannot be written are read from the rows by the next opening's first search.
  (void)ranked_->keep_copies(db, last_id);
}

Result<void> MemoryStore::touch_frame(int64_t id, double when) {
  auto db = db_.lock();
  Result<sqlite::Statement> update = db->prepare(kTouch);
  if (!update) return update.failure();
  if (Result<sqlite::Step> done = update->run(when, id); !done) return done.failure();
  return {};
}

Result<std::optional<FrameRow>> MemoryStore::get(int64_t id) {
  auto db = db_.lock();
  Result<sqlite::Statement> stmt = db->prepare(kSelectById);
  if (!stmt) return stmt.failure();
  Result<sqlite::Step> step = stmt->run(id);
  if (!step) return step.failure();
  if (*step == sqlite::Step::kDone) return std::optional<FrameRow>();
  Result<FrameRow> row = frame_from_row(*stmt, *texts_, *db);
  if (!row) return row.failure();
  return std::optional<FrameRow>(std::move(*row));
}

Result<std::vector<FrameRow>> MemoryStore::frames_in_range(double since, double until,
                                                           int64_t limit) {
  auto db = db_.lock();
  Result<sqlite::Statement> stmt = db->prepare(kSelectRange);
  if (!stmt) return stmt.failure();
  if (Result<void> bound = stmt->bind_all(since, until, limit); !bound) return bound.failure();
  return read_rows(*stmt, *texts_, *db);
}

Result<std::vector<FrameRow>> MemoryStore::search_frames(
    std::string_view query, double since, double until,
    const std::optional<std::string>& filter_app, int64_t limit) {
  return search(query, since, until, filter_app, limit, true);
}

Result<std::vector<FrameRow>> StatementSearch::search(MemoryStore& store, std::string_view query,
                                                      double since, double until,
                                                      const std::optional<std::string>& filter_app,
                                                      int64_t limit) {
  return store.search(query, since, until, filter_app, limit, false);
}

Result<std::vector<FrameRow>> MemoryStore::search(std::string_view query, double since,
                                                  double until,
                                                  const std::optional<std::string>& filter_app,
                                                  int64_t limit, bool ranked) {
  std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return std::vector<FrameRow>();
  if (terms.size() > kMaxQueryTerms) return fail(too_many_terms_text());
  const bool filtering = filter_app && !filter_app->empty();
  const std::string match = match_text(terms);
  std::optional<std::string> pattern;
  if (filtering) pattern = "%" + *filter_app + "%";

  std::lock_guard<std::mutex> searching(search_mutex_);
  std::optional<Mutex<sqlite::Database>::Guard> held(std::in_place, db_);
  sqlite::Database* db = &**held;
  std::vector<FrameRow> rows;
  Outcome<std::vector<int64_t>> ranked_ids = kByStatement;
  if (ranked) {
    std::vector<std::string> phrases;
    for (const std::string& term : terms) phrases.push_back(match_text({term}));
    std::vector<sqlite::Database*> readers;
    for (sqlite::Database& reader : readers_) readers.push_back(&reader);
    // The words' lists are read on the readers with the store lock let go, so that the recorder
    // and the other commands go on meanwhile however long they are.
    auto unlocked = [&](const std::function<void()>& work) {
      held.reset();
      work();
      held.emplace(db_);
    };
    ranked_ids = ranked_->best_ids(*db, phrases, since, until, pattern, limit, readers, unlocked);
  }
  if (!ranked_ids && !ranked_ids.by_statement()) return fail(ranked_ids.error());
  if (ranked_ids) {
    Result<sqlite::Statement> stmt = db->prepare(kSelectById);
    if (!stmt) return stmt.failure();
    for (int64_t id : *ranked_ids) {
      Result<sqlite::Step> step = stmt->run(id);
      if (!step) break;  // as a stepping error of the statement ends its list
      if (*step == sqlite::Step::kDone) continue;
      Result<FrameRow> row = frame_from_row(*stmt, *texts_, *db);
      if (row) rows.push_back(std::move(*row));
    }
  } else {
    std::string sql(kSearchHead);
    if (filtering) sql += kSearchAppFilter;
    sql += kSearchTail;
    Result<sqlite::Statement> stmt = db->prepare(sql);
    if (!stmt) return stmt.failure();
    Result<void> bound = filtering ? stmt->bind_all(match, since, until, limit, *pattern)
                                   : stmt->bind_all(match, since, until, limit);
    if (!bound) return bound.failure();
    Result<std::vector<FrameRow>> read = read_rows(*stmt, *texts_, *db, true);
    if (!read) return read;
    rows = std::move(*read);
  }
  for (FrameRow& row : rows) row.snippet = snippet_for(row.text, terms);
  return rows;
}

std::pair<int64_t, uint64_t> MemoryStore::stats() {
  int64_t count = 0;
  {
    auto db = db_.lock();
    Result<sqlite::Statement> stmt = db->prepare(kCount);
    if (stmt) {
      Result<sqlite::Step> step = stmt->step();
      if (step && *step == sqlite::Step::kRow) count = stmt->column_int64(0);
    }
  }
  uint64_t bytes = 0;
  std::error_code error;
  for (fs::directory_iterator it(data_folder_, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    uintmax_t size = it->file_size(entry_error);
    if (!entry_error) bytes += size;
  }
  return {count, bytes};
}

Result<void> MemoryStore::erase() {
  std::lock_guard<std::mutex> searching(search_mutex_);
  auto db = db_.lock();
  ranked_->clear();
  {
    // All of it or nothing: a memory erased by half would still be searched.
    Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(*db, "BEGIN IMMEDIATE");
    if (!transaction) return transaction.failure();
    // First: it holds every frame's time and application.
    if (Result<void> erased = RankedSearch::forget_saved(*db); !erased) return erased;
    if (Result<void> erased = terms_->erase(*db); !erased) return erased;
    if (Result<void> erased = db->exec(kErase); !erased) return erased;
    if (Result<void> commit = transaction->commit(); !commit) return commit;
  }
  texts_->forget();
  // The deleted text still stands in the file's free pages and in the log's copies of them:
  // the file is rebuilt without them, then the log is copied in and cut to nothing.
  if (Result<void> vacuum = db->exec("VACUUM"); !vacuum) return vacuum;
  Result<sqlite::Statement> checkpoint = db->prepare(kCheckpoint);
  if (!checkpoint) return checkpoint.failure();
  if (Result<sqlite::Step> step = checkpoint->step(); !step) return step.failure();
  // A reader of the log (another program's connection) keeps it from being cut.
  if (checkpoint->column_int64(0) != 0) {
    return fail(
        "The memory was erased, but another program reading its file kept the erased text in "
        "the file's log; erase again once that program is closed.");
  }
  return {};
}

Result<int64_t> MemoryStore::delete_older_than(double cutoff) {
  std::lock_guard<std::mutex> searching(search_mutex_);
  auto db = db_.lock();
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return transaction.failure();
  Settle words(*terms_);
  {
    Result<sqlite::Statement> old = db->prepare(kSelectOld);
    if (!old) return old.failure();
    if (Result<void> bound = old->bind_all(cutoff); !bound) return bound.failure();
    std::vector<int64_t> ids;
    Result<void> read = old->each_row([&] { ids.push_back(old->column_int64(0)); });
    if (!read) return read.failure();
    // The search's kept copies hold the frames that go.
    if (!ids.empty()) {
      if (Result<void> forgotten = RankedSearch::forget_saved(*db); !forgotten) {
        return forgotten.failure();
      }
    }
    if (Result<void> removed = terms_->remove(*db, ids); !removed) return removed.failure();
    if (Result<void> finished = terms_->finish(*db); !finished) return finished.failure();
  }
  Result<sqlite::Statement> index = db->prepare(kDeleteOldIndex);
  if (!index) return index.failure();
  if (Result<sqlite::Step> done = index->run(cutoff); !done) return done.failure();
  Result<sqlite::Statement> frames = db->prepare(kDeleteOld);
  if (!frames) return frames.failure();
  if (Result<sqlite::Step> done = frames->run(cutoff); !done) return done.failure();
  const int64_t deleted = sqlite3_changes64(db->raw());
  if (Result<void> commit = transaction->commit(); !commit) return commit.failure();
  words.committed = true;
  if (deleted > 0) ranked_->clear();  // its copies hold the deleted rows
  return deleted;
}

Result<std::vector<SyncFrame>> MemoryStore::unsynced(int64_t limit) {
  std::vector<FrameRow> rows;
  {
    auto db = db_.lock();
    Result<sqlite::Statement> stmt = db->prepare(kSelectUnsynced);
    if (!stmt) return stmt.failure();
    if (Result<void> bound = stmt->bind_all(limit); !bound) return bound.failure();
    rows = std::move(*read_rows(*stmt, *texts_, *db));
  }
  std::vector<SyncFrame> frames;
  frames.reserve(rows.size());
  for (FrameRow& row : rows) {
    frames.push_back(SyncFrame{"", row.id, row.ts, row.last_seen, std::move(row.app),
                               std::move(row.title), std::move(row.text)});
  }
  return frames;
}

Result<void> MemoryStore::mark_synced(const std::vector<std::pair<int64_t, double>>& items) {
  auto db = db_.lock();
  Result<sqlite::Statement> stmt = db->prepare(kMarkSynced);
  if (!stmt) return stmt.failure();
  Result<void> all;
  for (const auto& [id, last_seen] : items) {
    // Each update commits by itself: a failing one is skipped, and the first failure told.
    if (Result<sqlite::Step> done = stmt->run(id, last_seen); !done && all) all = done.failure();
  }
  return all;
}

namespace {

// An import of at least this many frames is a burst: its texts are compressed on helper threads
// and the full-text index gathers more of it in memory before writing a segment.
constexpr size_t kBurst = 256;
constexpr size_t kChunk = 256;
// How much of a burst the full-text index holds in memory before it writes a segment. FTS5's
// default of 1 MB makes a 100,000-frame burst write some hundred small segments and merge them
// over and over; this is set for the burst's own transaction only.
constexpr int kBurstHashBytes = 16 << 20;
constexpr std::string_view kSetHashSize =
    "INSERT INTO frames_fts(frames_fts, rank) VALUES('hashsize', ?1)";
constexpr int kDefaultHashBytes = 1 << 20;
// The setting back as FTS5 reads it when the file holds none, leaving the file as it was.
constexpr std::string_view kForgetHashSize = "DELETE FROM frames_fts_config WHERE k='hashsize'";

// The stored forms of an import's texts, compressed on helper threads a few chunks ahead of the
// writer: compression overlaps the writes, none of it needs the store lock, and a large burst's
// stored forms are never all held at once.
class Compressor {
 public:
  Compressor(const std::vector<SyncFrame>& items, std::shared_ptr<const std::string> dictionary)
      : items_(items),
        dictionary_(std::move(dictionary)),
        out_(items.size()),
        chunks_((items.size() + kChunk - 1) / kChunk) {
    const size_t helpers = items.size() < kBurst
                               ? 0
                               : std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4) - 1;
    ready_.assign(chunks_, false);
    for (size_t t = 0; t < helpers; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Compressor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The stored form of item `i`; items are taken in order, each once.
  std::string take(size_t i) {
    if (threads_.empty()) return compress_with(items_[i].text, dictionary_.get());
    const size_t chunk = i / kChunk;
    if (i % kChunk == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      writing_ = chunk;
      room_.notify_all();
      done_.wait(lock, [&] { return ready_[chunk]; });
    }
    return std::move(out_[i]);
  }

 private:
  static constexpr size_t kAhead = 4;  // chunks compressed ahead of the writer

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      room_.wait(lock, [&] { return stop_ || next_ >= chunks_ || next_ < writing_ + kAhead; });
      if (stop_ || next_ >= chunks_) return;
      const size_t chunk = next_++;
      lock.unlock();
      const size_t end = std::min(items_.size(), (chunk + 1) * kChunk);
      for (size_t i = chunk * kChunk; i < end; ++i) {
        out_[i] = compress_with(items_[i].text, dictionary_.get());
      }
      lock.lock();
      ready_[chunk] = true;
      done_.notify_all();
    }
  }

  const std::vector<SyncFrame>& items_;
  const std::shared_ptr<const std::string> dictionary_;
  std::vector<std::string> out_;
  const size_t chunks_;
  std::mutex mutex_;
  std::condition_variable room_;  // the writer moved on, or the import ended
  std::condition_variable done_;  // a chunk is ready
  std::vector<bool> ready_;
  size_t next_ = 0;     // the next chunk a helper takes
  size_t writing_ = 0;  // the chunk the writer is at
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Result<void> set_hash_size(sqlite::Database& db, int bytes) {
  Result<sqlite::Statement> set = db.prepare(kSetHashSize);
  if (!set) return set.failure();
  if (Result<sqlite::Step> done = set->run(bytes); !done) return done.failure();
  return {};
}

}  // namespace

Result<int64_t> MemoryStore::import(const std::vector<SyncFrame>& items) {
  const bool burst = items.size() >= kBurst;
  auto db = db_.lock();
  // A dictionary due with these frames comes first, of the newest stored frames and of these
  // where the file has few yet. It is made on its own: the frames are imported whether or not.
  if (Result<int64_t> last = last_id(*db)) {
    std::vector<std::string_view> coming;
    for (size_t i = 0; i < std::min(items.size(), size_t(StoredTexts::kSample)); ++i) {
      coming.push_back(items[i].text);
    }
    (void)texts_->renew(*db, *last, coming);
  }
  Compressor texts(items, texts_->newest());
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(*db, "BEGIN DEFERRED");
  if (!transaction) return transaction.failure();
  // Inside the transaction, so that a failed import leaves no setting behind either.
  if (burst) {
    if (Result<void> set = set_hash_size(*db, kBurstHashBytes); !set) return set.failure();
  }
  Settle words(*terms_);
  Result<sqlite::Statement> find = db->prepare(kFindRemote);
  if (!find) return find.failure();
  Result<sqlite::Statement> raise = db->prepare(kRaiseLastSeen);
  if (!raise) return raise.failure();
  Result<sqlite::Statement> insert = db->prepare(kInsertImported);
  if (!insert) return insert.failure();
  Result<sqlite::Statement> index = db->prepare(kInsertIndex);
  if (!index) return index.failure();
  int64_t inserted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const SyncFrame& item = items[i];
    const std::string ztext = texts.take(i);
    Result<sqlite::Step> done = find->run(item.key);
    if (!done) return done.failure();
    if (*done == sqlite::Step::kRow) {
      done = raise->run(item.last_seen, find->column_int64(0));
      if (!done) return done.failure();
      continue;
    }
    done =
        insert->run(item.ts, item.last_seen, item.app, item.title, sqlite::Blob{ztext}, item.key);
    if (!done) return done.failure();
    const int64_t id = db->last_insert_rowid();
    done = index->run(id, item.text, item.title, item.app);
    if (!done) return done.failure();
    if (Result<void> added = terms_->add(*db, id, item.text, item.title, item.app); !added) {
      return added.failure();
    }
    ++inserted;
  }
  if (Result<void> finished = terms_->finish(*db); !finished) return finished.failure();
  if (burst) {
    // Back to the default for this connection (which writes the rest of the burst out), then the
    // row that setting wrote goes, as a file without it reads the same.
    if (Result<void> set = set_hash_size(*db, kDefaultHashBytes); !set) return set.failure();
    if (Result<void> forget = run_alone(*db, kForgetHashSize); !forget) return forget.failure();
  }
  if (Result<void> commit = transaction->commit(); !commit) return commit.failure();
  words.committed = true;
  if (Result<int64_t> last = last_id(*db)) keep_search_copies(*db, *last);
  return inserted;
}

Result<void> MemoryStore::reset_sync() {
  auto db = db_.lock();
  return db->exec(kResetSync);
}

}  // namespace tolvy::store
