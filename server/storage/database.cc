#include "server/storage/database.h"

#include <charconv>
#include <exception>

namespace tolvy::server {

const std::string& SqlRow::text(size_t column) const {
  static const std::string empty;
  const auto& cell = cells_.at(column);
  return cell ? *cell : empty;
}

int64_t SqlRow::integer(size_t column) const {
  const auto& cell = cells_.at(column);
  if (!cell) return 0;
  int64_t value = 0;
  std::from_chars(cell->data(), cell->data() + cell->size(), value);
  return value;
}

std::string_view row_lock(const Database& db) {
  return db.engine() == Database::Engine::kPostgres ? " FOR UPDATE" : "";
}

Result<void> execute(Database& db, std::string_view sql, const SqlParams& params) {
  Result<SqlResult> done = db.run(sql, params);
  if (!done) return done.failure();
  return {};
}

Result<void> run_body(const std::function<Result<void>(SqlConnection&)>& body, SqlConnection& c) {
  try {
    return body(c);
  } catch (const std::exception& e) {
    return fail(std::string("exception in a transaction: ") + e.what());
  } catch (...) {
    return fail(std::string("exception in a transaction"));
  }
}

}  // namespace tolvy::server
