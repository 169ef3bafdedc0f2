#include "server/core/google_grant_store.h"

namespace tolvy::server {
namespace {

constexpr std::string_view kGrantColumns = "id, sub, email, services";

std::string joined(const std::vector<std::string>& services) {
  std::string out;
  for (const std::string& id : services) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::vector<std::string> split_services(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

GoogleGrant grant_from_row(const SqlRow& row) {
  return {row.integer(0), row.text(1), row.text(2), split_services(row.text(3))};
}

}  // namespace

Result<std::vector<GoogleGrant>> GoogleGrantStore::list(int64_t user_id) {
  Result<SqlResult> rows = db_.run(
      "SELECT " + std::string(kGrantColumns) + " FROM google_grants WHERE user_id = $1 ORDER BY id",
      {user_id});
  if (!rows) return rows.failure();
  std::vector<GoogleGrant> out;
  for (const SqlRow& row : rows->rows) out.push_back(grant_from_row(row));
  return out;
}

Result<std::optional<GoogleGrant>> GoogleGrantStore::find(int64_t user_id, int64_t id) {
  Result<SqlResult> rows = db_.run(
      "SELECT " + std::string(kGrantColumns) + " FROM google_grants WHERE user_id = $1 AND id = $2",
      {user_id, id});
  if (!rows) return rows.failure();
  if (rows->rows.empty()) return std::optional<GoogleGrant>();
  return std::optional<GoogleGrant>(grant_from_row(rows->rows.front()));
}

Result<int64_t> GoogleGrantStore::store(int64_t user_id, std::string_view sub,
                                        std::string_view email,
                                        const std::vector<std::string>& services,
                                        const std::string& access,
                                        const std::optional<std::string>& refresh,
                                        int64_t access_expires_at, int64_t now) {
  int64_t id = 0;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> had = c.run(
        "SELECT id, services FROM google_grants WHERE user_id = $1 AND sub = $2", {user_id, sub});
    if (!had) return had.failure();
    if (had->rows.empty()) {
      if (!refresh) return fail("no refresh token for a new account");
      Result<SqlResult> made = c.run(
          "INSERT INTO google_grants (user_id, sub, email, services, refresh_token, "
          "access_token, access_expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
          "RETURNING id",
          {user_id, sub, email, joined(order_(services)), *refresh, access, access_expires_at,
           now});
      if (!made) return made.failure();
      id = made->rows.front().integer(0);
      return {};
    }
    id = had->rows.front().integer(0);
    std::vector<std::string> all = split_services(had->rows.front().text(1));
    all.insert(all.end(), services.begin(), services.end());
    Result<SqlResult> changed = c.run(
        "UPDATE google_grants SET email = $2, services = $3, refresh_token = COALESCE($4, "
        "refresh_token), access_token = $5, access_expires_at = $6 WHERE id = $1",
        {id, email, joined(order_(all)), refresh, access, access_expires_at});
    if (!changed) return changed.failure();
    return {};
  });
  if (!done) return done.failure();
  return id;
}

Result<std::optional<SealedGrantTokens>> GoogleGrantStore::tokens(int64_t grant_id) {
  Result<SqlResult> rows = db_.run(
      "SELECT refresh_token, access_token, access_expires_at FROM google_grants WHERE id = $1",
      {grant_id});
  if (!rows) return rows.failure();
  if (rows->rows.empty()) return std::optional<SealedGrantTokens>();
  const SqlRow& row = rows->rows.front();
  return std::optional<SealedGrantTokens>(
      SealedGrantTokens{row.text(0), row.text(1), row.integer(2)});
}

Result<void> GoogleGrantStore::save_access(int64_t grant_id, const std::string& access,
                                           int64_t expires_at,
                                           const std::optional<std::string>& refresh) {
  Result<SqlResult> saved = db_.run(
      "UPDATE google_grants SET access_token = $2, access_expires_at = $3, refresh_token = "
      "COALESCE($4, refresh_token) WHERE id = $1",
      {grant_id, access, expires_at, refresh});
  if (!saved) return saved.failure();
  return {};
}

Result<void> GoogleGrantStore::drop_refused(int64_t grant_id, const std::string& refresh) {
  Result<SqlResult> gone = db_.run("DELETE FROM google_grants WHERE id = $1 AND refresh_token = $2",
                                   {grant_id, refresh});
  if (!gone) return gone.failure();
  return {};
}

Result<void> GoogleGrantStore::set_services(int64_t user_id, int64_t grant_id,
                                            const std::vector<std::string>& services) {
  Result<SqlResult> changed =
      db_.run("UPDATE google_grants SET services = $3 WHERE id = $1 AND user_id = $2",
              {grant_id, user_id, joined(services)});
  if (!changed) return changed.failure();
  return {};
}

Result<std::optional<std::string>> GoogleGrantStore::remove(int64_t user_id, int64_t grant_id) {
  Result<SqlResult> gone =
      db_.run("DELETE FROM google_grants WHERE id = $1 AND user_id = $2 RETURNING refresh_token",
              {grant_id, user_id});
  if (!gone) return gone.failure();
  if (gone->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(gone->rows.front().text(0));
}

}  // namespace tolvy::server
