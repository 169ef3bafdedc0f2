#include "sqlite/sqlite.h"

namespace tolvy::sqlite {

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Database database(db);
  if (rc != SQLITE_OK) {
    return fail(db != nullptr ? std::string(sqlite3_errmsg(db)) : sqlite3_errstr(rc));
  }
  return database;
}

Result<void> Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : error_message();
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(db_.get(), stmt);
  if (rc != SQLITE_OK) return fail(error_message());
  return statement;
}

Result<void> Database::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_.get(), ms) != SQLITE_OK) return fail(error_message());
  return {};
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
  return {};
}

Result<void> Statement::bind(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL for the empty text.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.empty() ? "" : text.data(),
                                        text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // sqlite3_bind_blob of a null pointer binds NULL: an empty BLOB needs zeroblob.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_.get(), index, 0));
  return check_bind(
      sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

Result<Step> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return Step::kRow;
  if (rc == SQLITE_DONE) return Step::kDone;
  return fail(std::string(sqlite3_errmsg(db_)));
}

Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_.get()) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
  return {};
}

std::string_view Statement::column_bytes(int column) const {
  const void* data = column_type(column) == SQLITE_BLOB ? sqlite3_column_blob(stmt_.get(), column)
                                                        : sqlite3_column_text(stmt_.get(), column);
  int size = sqlite3_column_bytes(stmt_.get(), column);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

Result<Transaction> Transaction::begin(Database& db, std::string_view begin) {
  if (Result<void> begun = db.exec(begin); !begun) return begun.failure();
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Database* db = db_;
  db_ = nullptr;
  Result<void> done = db->exec("COMMIT");
  if (!done && db->in_transaction()) (void)db->exec("ROLLBACK");
  return done;
}

}  // namespace tolvy::sqlite
