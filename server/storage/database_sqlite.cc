// The SQLite engine in write-ahead-logging mode: one connection that writes, serialised by its
// lock, and beside it a few read-only connections for the statements that only read, so that a
// long read (a sync page of large documents) holds one of them and nobody else. Each connection
// keeps its prepared statements for reuse.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "server/storage/database.h"
#include "server/storage/own_files.h"
#include "sqlite/sqlite.h"

namespace tolvy::server {
namespace {

constexpr int kBusyMs = 5000;

// A statement's failure, with a unique key's refusal (a primary key's too) as a conflict.
Failure statement_failure(sqlite3* db, const std::string& error) {
  int code = sqlite3_extended_errcode(db);
  bool taken = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  return fail(taken ? ErrorKind::kConflict : ErrorKind::kOther, error);
}

struct Connection {
  sqlite::Database db;
  std::map<std::string, sqlite::Statement, std::less<>> statements;
};

// The connection's statement of that text, prepared on first use.
Result<sqlite::Statement*> prepared(Connection& c, std::string_view sql) {
  auto found = c.statements.find(sql);
  if (found == c.statements.end()) {
    Result<sqlite::Statement> statement = c.db.prepare(sqlite_parameters(sql));
    if (!statement) return statement.failure();
    found = c.statements.emplace(std::string(sql), std::move(*statement)).first;
  }
  return &found->second;
}

// A statement that answers rows and changes nothing. Transaction control counts as reading to
// SQLite, but answers no rows, so it stays on the writer.
bool only_reads(sqlite::Statement& statement) {
  return sqlite3_stmt_readonly(statement.raw()) != 0 && statement.column_count() > 0;
}

// Binds, steps through every row and resets, so that the connection holds no read open after.
Result<SqlResult> run_prepared(Connection& c, sqlite::Statement& statement,
                               const SqlParams& params) {
  Result<SqlResult> result = [&]() -> Result<SqlResult> {
    for (size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i + 1);
      const SqlValue& value = params[i];
      Result<void> bound = value.kind() == SqlValue::Kind::kInteger
                               ? statement.bind(index, value.integer())
                           : value.kind() == SqlValue::Kind::kText
                               ? statement.bind(index, std::string_view(value.text()))
                               : statement.bind_null(index);
      if (!bound) return bound.failure();
    }
    SqlResult out;
    const int columns = statement.column_count();
    Result<void> stepped = statement.each_row([&] {
      std::vector<std::optional<std::string>> cells;
      cells.reserve(columns);
      for (int column = 0; column < columns; ++column) {
        if (statement.column_type(column) == SQLITE_NULL) {
          cells.emplace_back();
        } else {
          cells.emplace_back(std::string(statement.column_bytes(column)));
        }
      }
      out.rows.emplace_back(std::move(cells));
    });
    if (!stepped) return statement_failure(c.db.raw(), stepped.error());
    out.changes = sqlite3_changes64(c.db.raw());
    return out;
  }();
  (void)statement.reset();
  return result;
}

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(Connection& connection) : c_(connection) {}

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    Result<sqlite::Statement*> statement = prepared(c_, sql);
    if (!statement) return statement.failure();
    return run_prepared(c_, **statement, params);
  }

  Result<void> run_script(std::string_view sql) override { return c_.db.exec(sql); }

 private:
  Connection& c_;
};

// The read-only connections, each lent to one thread at a time. A thread tries the one it took
// last first, then the others, so that threads rarely meet on a lock; when all are out it waits
// for the first given back.
class Readers {
 public:
  explicit Readers(std::vector<std::unique_ptr<Connection>> all) {
    for (auto& connection : all) slots_.push_back(std::make_unique<Slot>(std::move(connection)));
  }

  class Lease {
   public:
    Lease(Readers& owner, size_t slot) : owner_(owner), slot_(slot) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { owner_.give_back(slot_); }
    Connection& operator*() { return *owner_.slots_[slot_]->connection; }

   private:
    Readers& owner_;
    size_t slot_;
  };

  Lease take() {
    // Any thread's own starting point; spread over the slots as threads first come.
    static std::atomic<size_t> next_thread{0};
    thread_local size_t last = next_thread++;
    if (std::optional<size_t> slot = try_take(last)) return Lease(*this, last = *slot);
    std::unique_lock lock(wait_mutex_);
    ++waiting_;
    std::optional<size_t> slot;
    freed_.wait(lock, [&] { return (slot = try_take(last)).has_value(); });
    --waiting_;
    return Lease(*this, last = *slot);
  }

 private:
  struct Slot {
    explicit Slot(std::unique_ptr<Connection> c) : connection(std::move(c)) {}
    std::mutex lent;  // held while lent out
    std::unique_ptr<Connection> connection;
  };

  std::optional<size_t> try_take(size_t from) {
    const size_t count = slots_.size();
    for (size_t i = 0; i < count; ++i) {
      size_t at = (from + i) % count;
      if (slots_[at]->lent.try_lock()) return at;
    }
    return std::nullopt;
  }

  void give_back(size_t slot) {
    slots_[slot]->lent.unlock();
    // Against a waiter that found every slot out just before this one came back: it counted
    // itself first, so either this sees it or it sees the slot free.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load() > 0) {
      std::lock_guard lock(wait_mutex_);
      freed_.notify_one();
    }
  }

  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex wait_mutex_;
  std::condition_variable freed_;
  std::atomic<size_t> waiting_{0};  // changed under wait_mutex_
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(std::filesystem::path file, sqlite::Database db,
                 std::vector<std::unique_ptr<Connection>> readers)
      : file_(std::move(file)), writer_(Connection{std::move(db), {}}) {
    if (!readers.empty()) readers_ = std::make_unique<Readers>(std::move(readers));
  }

  Engine engine() const override { return Engine::kSqlite; }
  std::string describe() const override { return "SQLite " + file_.string(); }

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    if (readers_) {
      Readers::Lease reader = readers_->take();
      // A statement a reader cannot prepare goes to the writer, which answers with its own error.
      Result<sqlite::Statement*> statement = prepared(*reader, sql);
      if (statement && only_reads(**statement)) return run_prepared(*reader, **statement, params);
    }
    auto connection = writer_.lock();
    SqliteConnection c(*connection);
    return c.run(sql, params);
  }

  // Every transaction runs on the writer, even one that only reads: what it reads then stays
  // what it was until it ends.
  Result<void> transaction(const std::function<Result<void>(SqlConnection&)>& body) override {
    auto connection = writer_.lock();
    // IMMEDIATE takes the write lock at once, so two servers on one file cannot both read and
    // then fail to upgrade.
    if (Result<void> begun = connection->db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    SqliteConnection c(*connection);
    Result<void> done = run_body(body, c);
    if (!done) {
      (void)connection->db.exec("ROLLBACK");
      return done;
    }
    if (Result<void> committed = connection->db.exec("COMMIT"); !committed) {
      (void)connection->db.exec("ROLLBACK");
      return committed;
    }
    return {};
  }

 private:
  std::filesystem::path file_;
  Mutex<Connection> writer_;
  std::unique_ptr<Readers> readers_;  // none for a database in memory; closed before the writer
};

}  // namespace

std::string sqlite_parameters(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<Database>> open_sqlite(const std::filesystem::path& file, size_t readers) {
  // A database in memory is private to its one connection: everything runs on the writer.
  const bool in_memory = file == ":memory:";
  if (in_memory) {
    readers = 0;
  } else {
    if (file.has_parent_path()) {
      if (Result<void> folder = own_folder(file.parent_path()); !folder) return folder.failure();
    }
    if (Result<void> own = own_file(file); !own) return own.failure();
  }
  Result<sqlite::Database> db = sqlite::Database::open(
      file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail("open " + file.string() + ": " + db.error());
  if (Result<void> timeout = db->set_busy_timeout(kBusyMs); !timeout) return timeout.failure();
  Result<void> pragmas =
      db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (!pragmas) return fail("open " + file.string() + ": " + pragmas.error());
  // Opened after the writer has put the file in write-ahead logging, whose readers never wait
  // for a writer; read-only, so that nothing can write past the writer's lock.
  std::vector<std::unique_ptr<Connection>> reading;
  for (size_t i = 0; i < readers; ++i) {
    Result<sqlite::Database> reader =
        sqlite::Database::open(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!reader) return fail("open " + file.string() + " to read: " + reader.error());
    if (Result<void> timeout = reader->set_busy_timeout(kBusyMs); !timeout) {
      return timeout.failure();
    }
    reading.push_back(std::make_unique<Connection>(Connection{std::move(*reader), {}}));
  }
  return std::unique_ptr<Database>(
      std::make_unique<SqliteDatabase>(file, std::move(*db), std::move(reading)));
}

}  // namespace tolvy::server
