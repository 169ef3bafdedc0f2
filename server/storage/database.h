// The server's storage: one small interface over SQL databases, with a SQLite file and PostgreSQL
// behind it. Statements are written once for both: parameters as $1, $2, ...; ids from {id}
// columns; only TEXT, BIGINT and INTEGER columns.
//
// Thread-safe: any thread may run statements; a transaction holds one connection for its callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::server {

// A bound parameter: null, a whole number or a text.
class SqlValue {
 public:
  enum class Kind { kNull, kInteger, kText };
  SqlValue(std::nullptr_t) {}
  SqlValue(int64_t value) : kind_(Kind::kInteger), integer_(value) {}
  SqlValue(int value) : kind_(Kind::kInteger), integer_(value) {}
  SqlValue(bool value) : kind_(Kind::kInteger), integer_(value ? 1 : 0) {}
  SqlValue(std::string value) : kind_(Kind::kText), text_(std::move(value)) {}
  SqlValue(std::string_view value) : kind_(Kind::kText), text_(value) {}
  SqlValue(const char* value) : kind_(Kind::kText), text_(value) {}
  template <class T>
  SqlValue(const std::optional<T>& value) {
    if (value) *this = SqlValue(*value);
  }

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t integer_ = 0;
  std::string text_;
};

using SqlParams = std::vector<SqlValue>;

// One result row; every cell as its text form (whole numbers in decimal), or none for NULL.
class SqlRow {
 public:
  explicit SqlRow(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
  bool is_null(size_t column) const { return !cells_.at(column).has_value(); }
  // The empty text for NULL.
  const std::string& text(size_t column) const;
  std::optional<std::string> optional_text(size_t column) const { return cells_.at(column); }
  // 0 for NULL.
  int64_t integer(size_t column) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

struct SqlResult {
  std::vector<SqlRow> rows;
  int64_t changes = 0;  // rows inserted, changed or deleted
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // One statement with bound parameters. One that a unique key refuses fails as a kConflict on
  // either engine.
  virtual Result<SqlResult> run(std::string_view sql, const SqlParams& params) = 0;
  // A script of statements without parameters (the schema).
  virtual Result<void> run_script(std::string_view sql) = 0;
};

class Database {
 public:
  enum class Engine { kSqlite, kPostgres };

  virtual ~Database() = default;
  virtual Engine engine() const = 0;
  // A description for the start-up line, without any password.
  virtual std::string describe() const = 0;

  // One statement on its own, committed at once; a unique key's refusal is a kConflict.
  virtual Result<SqlResult> run(std::string_view sql, const SqlParams& params = {}) = 0;

  // `body` inside one transaction on one connection: committed when it succeeds, rolled back
  // when it fails.
  virtual Result<void> transaction(const std::function<Result<void>(SqlConnection&)>& body) = 0;
};

// What a SELECT inside a transaction ends with to lock the rows it reads until the transaction
// ends: " FOR UPDATE" on PostgreSQL; nothing on SQLite, whose write lock covers every transaction.
std::string_view row_lock(const Database& db);

// One statement on its own whose rows are not wanted, committed at once.
Result<void> execute(Database& db, std::string_view sql, const SqlParams& params = {});

// A transaction's body, with an exception it throws turned into its failure, so that the
// engine rolls back instead of leaving the transaction (and its lock) open.
Result<void> run_body(const std::function<Result<void>(SqlConnection&)>& body, SqlConnection& c);

// The statement with $N parameters written as SQLite's ?N.
std::string sqlite_parameters(std::string_view sql);

// Opens (creating when missing) the SQLite file; its folder is created private to the user.
// Statements on their own that only read run on one of `readers` read-only connections beside
// the one that writes; transactions and every other statement on that one. ":memory:" is a
// database of the one connection.
Result<std::unique_ptr<Database>> open_sqlite(const std::filesystem::path& file,
                                              size_t readers = 4);

// Connects `pool_size` connections to the PostgreSQL server named by a libpq connection URL.
Result<std::unique_ptr<Database>> open_postgres(const std::string& url, size_t pool_size);

}  // namespace tolvy::server
