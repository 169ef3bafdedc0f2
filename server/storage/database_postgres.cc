// The PostgreSQL engine: a pool of libpq connections, each used by one thread at a time.
#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/storage/database.h"

namespace tolvy::server {
namespace {

struct ClosePg {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgConn = std::unique_ptr<PGconn, ClosePg>;
using PgResult = std::unique_ptr<PGresult, ClearResult>;

void ignore_notice(void*, const char*) {}

std::string error_text(PGconn* conn, PGresult* result) {
  std::string text = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "PostgreSQL failed without a message" : text;
}

// A statement's failure, with a unique key's refusal (SQLSTATE 23505) as a conflict.
Failure statement_failure(PGconn* conn, PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  bool taken = state != nullptr && std::string_view(state) == "23505";
  return fail(taken ? ErrorKind::kConflict : ErrorKind::kOther, error_text(conn, result));
}

class PgConnection final : public SqlConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind() == SqlValue::Kind::kNull) continue;
      texts[i] = params[i].kind() == SqlValue::Kind::kInteger ? std::to_string(params[i].integer())
                                                              : params[i].text();
      values[i] = texts[i].c_str();
    }
    std::string statement(sql);
    PgResult result(PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return statement_failure(conn_, result.get());
    }
    SqlResult out;
    int rows = PQntuples(result.get());
    int columns = PQnfields(result.get());
    out.rows.reserve(rows);
    for (int row = 0; row < rows; ++row) {
      std::vector<std::optional<std::string>> cells;
      cells.reserve(columns);
      for (int column = 0; column < columns; ++column) {
        if (PQgetisnull(result.get(), row, column)) {
          cells.emplace_back();
        } else {
          cells.emplace_back(std::string(PQgetvalue(result.get(), row, column),
                                         PQgetlength(result.get(), row, column)));
        }
      }
      out.rows.emplace_back(std::move(cells));
    }
    const char* changed = PQcmdTuples(result.get());
    out.changes = changed != nullptr && *changed != '\0' ? std::atoll(changed) : 0;
    return out;
  }

  Result<void> run_script(std::string_view sql) override {
    std::string script(sql);
    PgResult result(PQexec(conn_, script.c_str()));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return statement_failure(conn_, result.get());
    }
    return {};
  }

 private:
  PGconn* conn_;
};

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::vector<PgConn> pool, std::string description)
      : pool_(std::move(pool)), description_(std::move(description)) {
    for (auto& conn : pool_) idle_.push_back(conn.get());
  }

  Engine engine() const override { return Engine::kPostgres; }
  std::string describe() const override { return description_; }

  Result<SqlResult> run(std::string_view sql, const SqlParams& params) override {
    Lease lease(*this);
    PgConnection c(lease.conn);
    Result<SqlResult> result = c.run(sql, params);
    if (!result) lease.check();
    return result;
  }

  Result<void> transaction(const std::function<Result<void>(SqlConnection&)>& body) override {
    Lease lease(*this);
    PgConnection c(lease.conn);
    if (Result<void> begun = c.run_script("BEGIN"); !begun) {
      lease.check();
      return begun;
    }
    Result<void> done = run_body(body, c);
    if (done) done = c.run_script("COMMIT");
    if (!done) {
      (void)c.run_script("ROLLBACK");
      lease.check();
    }
    return done;
  }

 private:
  // A connection taken from the pool for one statement or transaction.
  struct Lease {
    explicit Lease(PostgresDatabase& db) : db(db) {
      std::unique_lock lock(db.mutex_);
      db.returned_.wait(lock, [&] { return !db.idle_.empty(); });
      conn = db.idle_.back();
      db.idle_.pop_back();
    }
    ~Lease() {
      {
        std::lock_guard lock(db.mutex_);
        db.idle_.push_back(conn);
      }
      db.returned_.notify_one();
    }
    // A connection that broke (the server restarted) is reconnected for its next user.
    void check() {
      if (PQstatus(conn) == CONNECTION_BAD) PQreset(conn);
    }
    PostgresDatabase& db;
    PGconn* conn = nullptr;
  };

  std::vector<PgConn> pool_;
  std::string description_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<PGconn*> idle_;  // guarded by mutex_
};

}  // namespace

Result<std::unique_ptr<Database>> open_postgres(const std::string& url, size_t pool_size) {
  std::vector<PgConn> pool;
  std::string description;
  for (size_t i = 0; i < std::max<size_t>(pool_size, 1); ++i) {
    PgConn conn(PQconnectdb(url.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      return fail("connect to PostgreSQL: " + error_text(conn.get(), nullptr));
    }
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    if (description.empty()) {
      description = std::string("PostgreSQL ") + PQdb(conn.get()) + " on " + PQhost(conn.get()) +
                    ":" + PQport(conn.get());
    }
    pool.push_back(std::move(conn));
  }
  return std::unique_ptr<Database>(
      std::make_unique<PostgresDatabase>(std::move(pool), std::move(description)));
}

}  // namespace tolvy::server
