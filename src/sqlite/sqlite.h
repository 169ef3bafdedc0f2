// A thin RAII layer over one SQLite connection and its statements.
// Errors are SQLite's own message texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// A parameter that binds as a BLOB (a string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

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

  // Resets the statement and binds the arguments to ?1, ?2, ... in order: integers, doubles,
  // texts, Blob, std::nullopt (NULL) or an optional of those. A failed last step does not fail it:
  // that step reported its own error.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    sqlite3_reset(stmt_.get());
    Result<void> bound;
    int index = 0;
    ((bound = bound ? bind_value(++index, args) : bound), ...);
    return bound;
  }
  // bind_all, then the first step.
  template <class... Args>
  Result<Step> run(const Args&... args) {
    if (Result<void> bound = bind_all(args...); !bound) return bound.failure();
    return step();
  }

  Result<Step> step();
  Result<void> reset();

  // Steps through the rows of the statement as bound, calling `on_row` at each. A failed step
  // ends it with the step's error. `on_row` returns nothing, or bool (false ends it there, with no
  // error), or Result<void> (a failure ends it with that failure).
  template <class OnRow>
  Result<void> each_row(OnRow&& on_row) {
    using Returned = std::invoke_result_t<OnRow&>;
    for (;;) {
      Result<Step> next = step();
      if (!next) return next.failure();
      if (*next == Step::kDone) return {};
      if constexpr (std::is_void_v<Returned>) {
        on_row();
      } else if constexpr (std::is_same_v<Returned, bool>) {
        if (!on_row()) return {};
      } else {
        if (Result<void> done = on_row(); !done) return done;
      }
    }
  }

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

  template <class T>
  Result<void> bind_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, Blob>) {
      return bind_blob(index, value.bytes);
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      return bind(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind(index, std::string_view(value));
    } else {
      if (!value) return bind_null(index);  // an optional
      return bind_value(index, *value);
    }
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// A transaction that rolls back unless it was committed, so that every early return of a failed
// step undoes the whole unit.
class Transaction {
 public:
  // `begin` is the statement that opens it: "BEGIN", "BEGIN IMMEDIATE", ...
  static Result<Transaction> begin(Database& db, std::string_view begin = "BEGIN");

  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed commit rolls back.
  Result<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace tolvy::sqlite
