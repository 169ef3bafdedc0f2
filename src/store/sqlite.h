// A thin RAII layer over one SQLite connection and its statements.
// Errors are SQLite's own message texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::sqlite {

class Statement;

class Database {
 public:
  // Opens `path` (UTF-8) with the given sqlite3_open_v2 flags.
  static Result<Database> open(const std::string& path, int flags);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Runs a text of one or more statements.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  Result<void> set_busy_timeout(int ms);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  std::string error_message() const { return sqlite3_errmsg(db_.get()); }
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

enum class Step { kRow, kDone };

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_null(int index);

  Result<Step> step();
  Result<void> reset();

  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  int column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }
  int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  double column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }
  // Text or BLOB bytes; valid until the next step.
  std::string_view column_bytes(int column) const;
  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

}  // namespace tolvy::sqlite
