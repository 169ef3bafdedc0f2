#include "server/core/accounts.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "server/core/crypto.h"

namespace tolvy::server {
namespace {

constexpr std::string_view kUserColumns =
    "u.id, u.email, u.password_hash, u.google_sub, u.role, u.credits, u.unlimited, "
    "u.terms_version, u.billing_customer, u.created_at, s.plan, s.status";

User user_from_row(const SqlRow& row) {
  User user;
  user.id = row.integer(0);
  user.email = row.text(1);
  user.password_hash = row.optional_text(2);
  user.google_sub = row.optional_text(3);
  user.role = row.text(4);
  user.credits = row.integer(5);
  user.unlimited = row.integer(6) != 0;
  user.terms_version = row.text(7);
  user.billing_customer = row.optional_text(8);
  user.created_at = row.integer(9);
  if (!row.text(11).empty()) user.plan = row.text(10);
  return user;
}

std::string session_hash(std::string_view token) { return sha256_hex(token); }

// A session's last use is written at most this often, not on every request.
constexpr int64_t kSeenEvery = 3600;

}  // namespace

Json user_json(const User& user) {
  Json json = Json::object();
  json["id"] = user.id;
  json["email"] = user.email;
  json["role"] = user.role;
  json["credits"] = user.credits;
  json["unlimited"] = user.unlimited;
  json["plan"] = user.plan.empty() ? Json(nullptr) : Json(user.plan);
  json["termsVersion"] = user.terms_version;
  json["google"] = user.google_sub.has_value();
  json["hasPassword"] = user.password_hash.has_value();
  json["createdAt"] = user.created_at;
  return json;
}

std::optional<std::string> normalise_email(std::string_view text, bool compatible) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 254) return std::nullopt;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  unicode.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = compatible ? icu::Normalizer2::getNFKCInstance(status)
                                           : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString normal = nfc->normalize(unicode, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normal.toUTF8String(out);

  size_t at = out.find('@');
  if (at == 0 || at == std::string::npos || at + 1 >= out.size() ||
      out.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  std::string_view domain = std::string_view(out).substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
    return std::nullopt;
  }
  for (char32_t c : to_utf32(out)) {
    if (c < 0x20 || c == 0x7f || is_white_space(c) || c == '<' || c == '>' || c == ',' ||
        c == ';' || c == '"' || c == '\\') {
      return std::nullopt;
    }
  }
  return out;
}

std::string email_key(std::string_view normalised) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(normalised.data(), static_cast<int32_t>(normalised.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* folded = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return std::string(normalised);
  icu::UnicodeString key = folded->normalize(unicode, status);
  if (U_FAILURE(status)) return std::string(normalised);
  std::string out;
  key.toUTF8String(out);
  return out;
}

bool hides_characters(std::string_view text) {
  for (char32_t c : to_utf32(trim_white_space(text))) {
    UChar32 point = static_cast<UChar32>(c);
    switch (u_charType(point)) {
      case U_FORMAT_CHAR:
      case U_CONTROL_CHAR:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
      case U_SURROGATE:
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return true;
      default:
        break;
    }
    if (u_hasBinaryProperty(point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  }
  return false;
}

Result<std::optional<User>> Accounts::one(std::string_view where, const SqlParams& params) {
  return one(nullptr, where, params);
}

Result<std::optional<User>> Accounts::one(SqlConnection* c, std::string_view where,
                                          const SqlParams& params) {
  std::string sql = "SELECT " + std::string(kUserColumns) +
                    " FROM users u LEFT JOIN subscriptions s ON s.user_id = u.id WHERE " +
                    std::string(where);
  Result<SqlResult> result = c != nullptr ? c->run(sql, params) : db_.run(sql, params);
  if (!result) return result.failure();
  if (result->rows.empty()) return std::optional<User>();
  return std::optional<User>(user_from_row(result->rows.front()));
}

Result<std::optional<User>> Accounts::by_id(int64_t id) { return one("u.id = $1", {id}); }

Result<std::optional<User>> Accounts::by_email(std::string_view email) {
  return one(
      "u.email = $1 OR u.email_key = $2 ORDER BY CASE WHEN u.email = $1 THEN 0 ELSE 1 END LIMIT 1",
      {email, email_key(email)});
}

Result<std::optional<User>> Accounts::by_google(std::string_view sub) {
  return one("u.google_sub = $1", {sub});
}

Result<std::optional<User>> Accounts::by_billing_customer(std::string_view customer) {
  return one("u.billing_customer = $1", {customer});
}

Result<std::optional<NewAccount>> Accounts::create(const NewUser& user, int64_t now,
                                                   bool with_session) {
  std::optional<NewAccount> made;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> inserted = c.run(
        "INSERT INTO users (email, email_key, password_hash, google_sub, role, credits, "
        "terms_version, created_at) VALUES ($1, $2, $3, $4, $5, 0, $6, $7) "
        "ON CONFLICT DO NOTHING RETURNING id",
        {user.email, email_key(user.email), user.password_hash, user.google_sub, user.role,
         user.terms_version, now});
    if (!inserted) return inserted.failure();
    if (inserted->rows.empty()) return {};
    int64_t id = inserted->rows.front().integer(0);
    if (user.credits != 0) {
      auto credited = change_credits(c, id, user.credits, "signup", std::nullopt, now);
      if (!credited) return credited.failure();
    }
    std::string token;
    if (with_session) {
      token = random_token();
      Result<SqlResult> session = c.run(
          "INSERT INTO sessions (token_hash, user_id, created_at, last_seen) "
          "VALUES ($1, $2, $3, $3)",
          {session_hash(token), id, now});
      if (!session) return session.failure();
    }
    Result<std::optional<User>> found = one(&c, "u.id = $1", {id});
    if (!found) return found.failure();
    if (!*found) return fail("no user " + std::to_string(id) + " after insert");
    made = NewAccount{std::move(**found), std::move(token)};
    return {};
  });
  if (!done) {
    made.reset();
    return done.failure();
  }
  return made;
}

Result<std::string> Accounts::start_session(int64_t user_id, int64_t now) {
  std::string token = random_token();
  // The sessions that ended by idling go as new ones start.
  if (Result<SqlResult> pruned =
          db_.run("DELETE FROM sessions WHERE last_seen < $1", {now - idle_seconds_});
      !pruned) {
    return pruned.failure();
  }
  Result<SqlResult> stored = db_.run(
      "INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES ($1, $2, $3, $3)",
      {session_hash(token), user_id, now});
  if (!stored) return stored.failure();
  return token;
}

Result<std::optional<SignedIn>> Accounts::user_for_token(std::string_view token, int64_t now) {
  std::string hash = session_hash(token);
  // Every signed-in request asks this: the text is built once. The configuration's version
  // comes along, so that the request's configuration costs no second trip while it is unchanged.
  static const std::string kSql =
      "SELECT " + std::string(kUserColumns) +
      ", x.last_seen, COALESCE((SELECT c.version FROM server_config c WHERE c.key = 'server'), -1)"
      " FROM sessions x JOIN users u ON u.id = x.user_id"
      " LEFT JOIN subscriptions s ON s.user_id = u.id"
      " WHERE x.token_hash = $1";
  Result<SqlResult> result = db_.run(kSql, {hash});
  if (!result) return result.failure();
  if (result->rows.empty()) return std::optional<SignedIn>();
  const SqlRow& row = result->rows.front();
  int64_t last_seen = row.integer(12);
  if (last_seen < now - idle_seconds_) {
    if (Result<void> ended = end_session(token); !ended) return ended.failure();
    return std::optional<SignedIn>();
  }
  if (last_seen < now - kSeenEvery) {
    Result<SqlResult> seen =
        db_.run("UPDATE sessions SET last_seen = $2 WHERE token_hash = $1", {hash, now});
    if (!seen) return seen.failure();
  }
  return std::optional<SignedIn>(SignedIn{user_from_row(row), row.integer(13)});
}

Result<void> Accounts::end_session(std::string_view token) {
  Result<SqlResult> done =
      db_.run("DELETE FROM sessions WHERE token_hash = $1", {session_hash(token)});
  if (!done) return done.failure();
  return {};
}

Result<void> Accounts::end_other_sessions(int64_t user_id, std::string_view keep_token) {
  Result<SqlResult> done = db_.run("DELETE FROM sessions WHERE user_id = $1 AND token_hash <> $2",
                                   {user_id, session_hash(keep_token)});
  if (!done) return done.failure();
  return {};
}

Result<void> Accounts::set_password(int64_t user_id, std::string_view hash) {
  return execute(db_, "UPDATE users SET password_hash = $2 WHERE id = $1", {user_id, hash});
}

Result<bool> Accounts::set_email(int64_t user_id, std::string_view email) {
  bool changed = false;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    const std::string key = email_key(email);
    Result<SqlResult> taken =
        c.run("SELECT id FROM users WHERE (email = $1 OR email_key = $3) AND id <> $2",
              {email, user_id, key});
    if (!taken) return taken.failure();
    if (!taken->rows.empty()) return {};
    Result<SqlResult> set =
        c.run("UPDATE users SET email = $2, email_key = $3 WHERE id = $1", {user_id, email, key});
    if (!set) return set.failure();
    changed = true;
    return {};
  });
  if (!done) {
    // Two servers changing to one address at once: the unique index refuses the second.
    if (done.kind() == ErrorKind::kConflict) return false;
    return done.failure();
  }
  return changed;
}

Result<void> Accounts::set_terms_version(int64_t user_id, std::string_view version) {
  return execute(db_, "UPDATE users SET terms_version = $2 WHERE id = $1", {user_id, version});
}

Result<void> Accounts::set_google_sub(int64_t user_id, std::string_view sub) {
  return execute(db_, "UPDATE users SET google_sub = $2 WHERE id = $1", {user_id, sub});
}

Result<void> Accounts::set_role(int64_t user_id, std::string_view role) {
  return execute(db_, "UPDATE users SET role = $2 WHERE id = $1", {user_id, role});
}

Result<void> Accounts::set_billing_customer(int64_t user_id, std::string_view customer) {
  return execute(db_, "UPDATE users SET billing_customer = $2 WHERE id = $1", {user_id, customer});
}

Result<std::optional<int64_t>> Accounts::change_credits(SqlConnection& c, int64_t user_id,
                                                        int64_t delta, std::string_view reason,
                                                        std::optional<std::string> ref,
                                                        int64_t now) {
  if (ref) {
    Result<SqlResult> seen = c.run("SELECT 1 FROM credit_changes WHERE ref = $1", {*ref});
    if (!seen) return seen.failure();
    if (!seen->rows.empty()) return std::optional<int64_t>();
  }
  Result<SqlResult> changed = c.run(
      "UPDATE users SET credits = credits + $2 WHERE id = $1 RETURNING credits", {user_id, delta});
  if (!changed) return changed.failure();
  if (changed->rows.empty()) return fail("no user " + std::to_string(user_id));
  int64_t balance = changed->rows.front().integer(0);
  Result<SqlResult> noted = c.run(
      "INSERT INTO credit_changes (user_id, delta, balance, reason, ref, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {user_id, delta, balance, reason, ref, now});
  if (!noted) return noted.failure();
  return std::optional<int64_t>(balance);
}

Result<int64_t> Accounts::balance(int64_t user_id) {
  Result<SqlResult> row = db_.run("SELECT credits FROM users WHERE id = $1", {user_id});
  if (!row) return row.failure();
  if (row->rows.empty()) return fail("no user " + std::to_string(user_id));
  return row->rows.front().integer(0);
}

Result<std::optional<int64_t>> Accounts::take_credits(int64_t user_id, int64_t credits,
                                                      std::string_view reason, int64_t now) {
  std::optional<int64_t> balance;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    auto changed = change_credits(c, user_id, -credits, reason, std::nullopt, now);
    if (!changed) return changed.failure();
    balance = *changed;
    return {};
  });
  if (!done) return done.failure();
  return balance;
}

Result<Failures> KeyedEvents::since(std::string_view key, int64_t since) {
  Result<SqlResult> counted = c_.run(
      "SELECT COUNT(*), COALESCE(MAX(at), 0) FROM sign_in_failures WHERE key = $1 AND at >= $2",
      {key, since});
  if (!counted) return counted.failure();
  return Failures{counted->rows.front().integer(0), counted->rows.front().integer(1)};
}

Result<int64_t> KeyedEvents::note(std::string_view key) {
  Result<SqlResult> noted =
      c_.run("INSERT INTO sign_in_failures (key, at) VALUES ($1, $2) RETURNING id", {key, now_});
  if (!noted) return noted.failure();
  return noted->rows.front().integer(0);
}

Result<void> Accounts::under_keys(std::vector<std::string> keys, int64_t now, int64_t expired,
                                  const std::function<Result<void>(KeyedEvents&)>& body) {
  // Outside the transaction: a prune that waited on another's locked key while holding its
  // own could deadlock with it.
  if (Result<void> pruned = execute(db_, "DELETE FROM sign_in_failures WHERE at < $1", {expired});
      !pruned) {
    return pruned;
  }
  if (Result<void> pruned = execute(db_, "DELETE FROM limit_keys WHERE at < $1", {expired});
      !pruned) {
    return pruned;
  }
  // Locked in one order everywhere, so that two callers never wait on each other's keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return db_.transaction([&](SqlConnection& c) -> Result<void> {
    for (const std::string& key : keys) {
      // The key's row, made or changed, stays locked until the transaction ends.
      Result<SqlResult> locked = c.run(
          "INSERT INTO limit_keys (key, at) VALUES ($1, $2) "
          "ON CONFLICT (key) DO UPDATE SET at = excluded.at",
          {key, now});
      if (!locked) return locked.failure();
    }
    KeyedEvents events(c, now);
    return body(events);
  });
}

Result<void> Accounts::forget_events(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    if (Result<void> gone = execute(db_, "DELETE FROM sign_in_failures WHERE id = $1", {id});
        !gone) {
      return gone;
    }
  }
  return {};
}

Result<void> Accounts::clear_failures(std::string_view key) {
  return execute(db_, "DELETE FROM sign_in_failures WHERE key = $1", {key});
}

Result<void> Accounts::fill_email_keys() {
  Result<SqlResult> stored =
      db_.run("SELECT id, email FROM users WHERE email_key IS NULL ORDER BY id");
  if (!stored) return stored.failure();
  for (const SqlRow& row : stored->rows) {
    if (hides_characters(row.text(1))) continue;
    // The oldest account of a form keeps it; a server filling at the same moment may win.
    Result<SqlResult> filled = db_.run(
        "UPDATE users SET email_key = $2 WHERE id = $1 AND email_key IS NULL AND NOT EXISTS "
        "(SELECT 1 FROM users WHERE email_key = $2)",
        {row.integer(0), email_key(row.text(1))});
    if (!filled && filled.kind() != ErrorKind::kConflict) return filled.failure();
  }
  return {};
}

}  // namespace tolvy::server
