// The SQLite engine: one connection in write-ahead-logging mode, serialised by its lock, with
// its prepared statements kept for reuse.
#include <charconv>
#include <map>

#include "base/mutex.h"
#include "server/storage/database.h"
#include "server/storage/own_files.h"
#include "sqlite/sqlite.h"

namespace tolvy::server {
namespace {

struct Connection {
  sqlite::Database db;
  std::map<std::string, sqlite::Statement, std::less<>> statements;
};

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(Connection& connection) : c_(connection) {}

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    auto found = c_.statements.find(sql);
    if (found == c_.statements.end()) {
      Result<sqlite::Statement> prepared = c_.db.prepare(sqlite_parameters(sql));
      if (!prepared) return prepared.failure();
      found = c_.statements.emplace(std::string(sql), std::move(*prepared)).first;
    }
    sqlite::Statement& statement = found->second;
    Result<SqlResult> result = step_all(statement, params);
    (void)statement.reset();
    return result;
  }

  Result<void> run_script(std::string_view sql) override { return c_.db.exec(sql); }

 private:
  Result<SqlResult> step_all(sqlite::Statement& statement, const SqlParams& params) {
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
    SqlResult result;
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
      result.rows.emplace_back(std::move(cells));
    });
    if (!stepped) return stepped.failure();
    result.changes = sqlite3_changes64(c_.db.raw());
    return result;
  }

  Connection& c_;
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(std::filesystem::path file, sqlite::Database db)
      : file_(std::move(file)), connection_(Connection{std::move(db), {}}) {}

  Engine engine() const override { return Engine::kSqlite; }
  std::string describe() const override { return "SQLite " + file_.string(); }

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    auto connection = connection_.lock();
    SqliteConnection c(*connection);
    return c.run(sql, params);
  }

  Result<void> transaction(const std::function<Result<void>(SqlConnection&)>& body) override {
    auto connection = connection_.lock();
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
  Mutex<Connection> connection_;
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

Result<std::unique_ptr<Database>> open_sqlite(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (Result<void> folder = own_folder(file.parent_path()); !folder) return folder.failure();
  }
  if (Result<void> own = own_file(file); !own) return own.failure();
  Result<sqlite::Database> db = sqlite::Database::open(
      file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail("open " + file.string() + ": " + db.error());
  if (Result<void> timeout = db->set_busy_timeout(5000); !timeout) return timeout.failure();
  Result<void> pragmas =
      db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (!pragmas) return fail("open " + file.string() + ": " + pragmas.error());
  return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(file, std::move(*db)));
}

}  // namespace tolvy::server
