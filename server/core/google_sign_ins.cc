#include "server/core/google_sign_ins.h"

#include "server/core/crypto.h"

namespace tolvy::server {
Result<void> GoogleSignIns::start(std::string_view poll_id, std::string_view state,
                                  std::string_view lang, int64_t now, int64_t forget_before) {
  (void)db_.run("DELETE FROM google_sign_ins WHERE created_at < $1", {forget_before});
  return execute(db_,
                 "INSERT INTO google_sign_ins (poll_hash, state_hash, lang, status, created_at) "
                 "VALUES ($1, $2, $3, 'pending', $4)",
                 {sha256_hex(poll_id), sha256_hex(state), lang, now});
}

Result<std::optional<std::string>> GoogleSignIns::lang_of(std::string_view state, int64_t since) {
  Result<SqlResult> row =
      db_.run("SELECT lang FROM google_sign_ins WHERE state_hash = $1 AND created_at >= $2",
              {sha256_hex(state), since});
  if (!row) return row.failure();
  if (row->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(row->rows.front().text(0));
}

Result<bool> GoogleSignIns::claim(std::string_view state) {
  Result<SqlResult> claimed = db_.run(
      "UPDATE google_sign_ins SET status = 'working' WHERE state_hash = $1 AND status = 'pending'",
      {sha256_hex(state)});
  if (!claimed) return claimed.failure();
  return claimed->changes != 0;
}

Result<void> GoogleSignIns::mark_failed(std::string_view state, std::string_view key) {
  return execute(db_,
                 "UPDATE google_sign_ins SET status = 'error', error = $2 WHERE state_hash = $1",
                 {sha256_hex(state), key});
}

Result<void> GoogleSignIns::finish(std::string_view state, int64_t user_id) {
  return execute(db_,
                 "UPDATE google_sign_ins SET status = 'done', user_id = $2 WHERE state_hash = $1",
                 {sha256_hex(state), user_id});
}

Result<std::optional<GoogleSignIn>> GoogleSignIns::poll(std::string_view poll_id, int64_t since) {
  Result<SqlResult> row = db_.run(
      "SELECT status, error, user_id FROM google_sign_ins WHERE poll_hash = $1 AND created_at >= "
      "$2",
      {sha256_hex(poll_id), since});
  if (!row) return row.failure();
  if (row->rows.empty()) return std::optional<GoogleSignIn>();
  const SqlRow& r = row->rows.front();
  return std::optional<GoogleSignIn>(GoogleSignIn{r.text(0), r.text(1), r.integer(2)});
}

Result<bool> GoogleSignIns::take(std::string_view poll_id) {
  Result<SqlResult> taken =
      db_.run("UPDATE google_sign_ins SET status = 'used' WHERE poll_hash = $1 AND status = 'done'",
              {sha256_hex(poll_id)});
  if (!taken) return taken.failure();
  return taken->changes != 0;
}

Result<bool> GoogleSignIns::start_consent(std::string_view state, int64_t user_id,
                                          std::string_view services, std::string_view lang,
                                          int64_t now, int64_t since, int64_t most) {
  (void)db_.run("DELETE FROM google_consents WHERE created_at < $1", {since});
  Result<SqlResult> pending =
      db_.run("SELECT COUNT(*) FROM google_consents WHERE user_id = $1", {user_id});
  if (!pending) return pending.failure();
  if (pending->rows.front().integer(0) >= most) return false;
  Result<void> stored = execute(db_,
                                "INSERT INTO google_consents (state_hash, user_id, services, lang, "
                                "created_at) VALUES ($1, $2, $3, $4, $5)",
                                {sha256_hex(state), user_id, services, lang, now});
  if (!stored) return stored.failure();
  return true;
}

Result<std::optional<GoogleConsent>> GoogleSignIns::take_consent(std::string_view state) {
  Result<SqlResult> taken = db_.run(
      "DELETE FROM google_consents WHERE state_hash = $1 "
      "RETURNING user_id, services, lang, created_at",
      {sha256_hex(state)});
  if (!taken) return taken.failure();
  if (taken->rows.empty()) return std::optional<GoogleConsent>();
  const SqlRow& row = taken->rows.front();
  return std::optional<GoogleConsent>(
      GoogleConsent{row.integer(0), row.text(1), row.text(2), row.integer(3)});
}

}  // namespace tolvy::server
