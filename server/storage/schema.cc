#include "server/storage/schema.h"

#include <ctime>
#include <string>
#include <vector>

namespace tolvy::server {
namespace {

// Each entry is one version; once released it never changes, a change is a new entry.
// {id} is the engine's auto-numbered primary key.
const std::vector<std::string>& migrations() {
  static const std::vector<std::string> list = {
      R"sql(
CREATE TABLE users (
  id {id},
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT,
  google_sub TEXT UNIQUE,
  role TEXT NOT NULL DEFAULT 'user',
  credits BIGINT NOT NULL DEFAULT 0,
  unlimited INTEGER NOT NULL DEFAULT 0,
  terms_version TEXT NOT NULL DEFAULT '',
  billing_customer TEXT UNIQUE,
  created_at BIGINT NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE credit_changes (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  delta BIGINT NOT NULL,
  balance BIGINT NOT NULL,
  reason TEXT NOT NULL,
  ref TEXT UNIQUE,
  created_at BIGINT NOT NULL
);
CREATE INDEX credit_changes_user ON credit_changes(user_id, created_at);
CREATE TABLE sign_in_failures (
  id {id},
  key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX sign_in_failures_key ON sign_in_failures(key, at);
CREATE INDEX sign_in_failures_at ON sign_in_failures(at);
CREATE TABLE google_sign_ins (
  poll_hash TEXT PRIMARY KEY,
  state_hash TEXT NOT NULL UNIQUE,
  lang TEXT NOT NULL,
  status TEXT NOT NULL,
  user_id BIGINT REFERENCES users(id) ON DELETE CASCADE,
  error TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL
);
CREATE TABLE server_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE subscriptions (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  status TEXT NOT NULL,
  period_end BIGINT NOT NULL DEFAULT 0,
  cancel_at_period_end INTEGER NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL
);
CREATE TABLE checkouts (
  id TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  item TEXT NOT NULL,
  credits BIGINT NOT NULL,
  amount BIGINT NOT NULL,
  currency TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  completed_at BIGINT
);
CREATE TABLE billing_prices (
  key TEXT PRIMARY KEY,
  price_id TEXT NOT NULL
);
CREATE TABLE webhook_events (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  received_at BIGINT NOT NULL
);
)sql",
      // Sessions end after an idle time; the Google accounts users connect, with their grants.
      R"sql(
ALTER TABLE sessions ADD COLUMN last_seen BIGINT NOT NULL DEFAULT 0;
UPDATE sessions SET last_seen = created_at;
CREATE INDEX sessions_last_seen ON sessions(last_seen);
CREATE TABLE google_grants (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  sub TEXT NOT NULL,
  email TEXT NOT NULL,
  services TEXT NOT NULL,
  refresh_token TEXT NOT NULL,
  access_token TEXT NOT NULL DEFAULT '',
  access_expires_at BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  UNIQUE (user_id, sub)
);
CREATE TABLE google_consents (
  state_hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  services TEXT NOT NULL,
  lang TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
)sql",
      // An upgrade's extra credits wait here for the provider's paid invoice.
      R"sql(
CREATE TABLE plan_upgrades (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL,
  plan TEXT NOT NULL,
  credits BIGINT NOT NULL,
  period_end BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  granted_at BIGINT
);
CREATE INDEX plan_upgrades_subscription ON plan_upgrades(provider_id, granted_at);
)sql",
      // Support tickets: a thread of messages between a user and support, with a read mark for
      // each side.
      R"sql(
CREATE TABLE tickets (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  subject TEXT NOT NULL,
  status TEXT NOT NULL,
  meta TEXT,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  user_unread INTEGER NOT NULL DEFAULT 0,
  admin_unread INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tickets_user ON tickets(user_id, updated_at);
CREATE INDEX tickets_status ON tickets(status, updated_at);
CREATE TABLE ticket_messages (
  id {id},
  ticket_id BIGINT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
  author TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX ticket_messages_ticket ON ticket_messages(ticket_id, id);
)sql",
      // What administrators see and set: usage by the hour, each user's last use, the recent
      // failures of upstream services, and the keys they entered (sealed).
      R"sql(
ALTER TABLE users ADD COLUMN last_active_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX users_last_active ON users(last_active_at);
CREATE TABLE usage_hours (
  hour BIGINT NOT NULL,
  kind TEXT NOT NULL,
  calls BIGINT NOT NULL,
  cost_micro_usd BIGINT NOT NULL,
  revenue_micro_usd BIGINT NOT NULL,
  PRIMARY KEY (hour, kind)
);
CREATE TABLE service_errors (
  id {id},
  ref TEXT NOT NULL,
  at BIGINT NOT NULL,
  user_id BIGINT,
  message TEXT NOT NULL
);
CREATE TABLE server_secrets (
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);
)sql",
      // The user's computers and the tasks they send each other; the sync store, whose rows
      // carry the user's change stamps and whose data is sealed under the server's key.
      R"sql(
CREATE TABLE devices (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE active_devices (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL
);
CREATE TABLE device_tasks (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  from_device TEXT NOT NULL,
  from_name TEXT NOT NULL,
  to_device TEXT NOT NULL,
  body TEXT NOT NULL,
  bot TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  lease_until BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX device_tasks_inbox ON device_tasks(user_id, to_device, status);
CREATE TABLE sync_counters (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  stamp BIGINT NOT NULL,
  bytes BIGINT NOT NULL DEFAULT 0,
  frames BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE sync_documents (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  data TEXT NOT NULL,
  size BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  device_id TEXT NOT NULL,
  stamp BIGINT NOT NULL,
  PRIMARY KEY (user_id, kind, key)
);
CREATE INDEX sync_documents_stamp ON sync_documents(user_id, stamp);
CREATE TABLE sync_frames (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  data TEXT NOT NULL,
  size BIGINT NOT NULL,
  stamp BIGINT NOT NULL,
  PRIMARY KEY (user_id, key)
);
CREATE INDEX sync_frames_stamp ON sync_frames(user_id, stamp);
)sql",
      // The configuration's version, so that an administrator saves against the one read.
      R"sql(
ALTER TABLE server_config ADD COLUMN version BIGINT NOT NULL DEFAULT 0;
)sql",
      // What an upgrade costs for a whole period, in minor units, so that its credits follow
      // what its invoice says was paid.
      R"sql(
ALTER TABLE plan_upgrades ADD COLUMN amount BIGINT NOT NULL DEFAULT 0;
)sql",
      // The sizes of a user's documents by stamp without reading the documents: a page of the
      // sync state is chosen from these (SQLite would otherwise walk each large row to its size).
      R"sql(
CREATE INDEX sync_documents_sizes ON sync_documents(user_id, stamp, size);
)sql",
      // What an account has under way, so that servers sharing the database keep one count: a
      // place among its upstream calls ("place") or a metered call's hold on its balance
      // ("credit", with its likely cost), each under the lease of the server that took it. What
      // a task and a ticket's message hold, in bytes, for the bounds of one account. One
      // row a key of the address limits, locked while its events are counted and noted. The
      // address in the form it is compared in, unique; none for an account stored before whose
      // address another one's took, or which holds characters no new address may.
      R"sql(
CREATE TABLE call_holds (
  id {id},
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  credits BIGINT NOT NULL DEFAULT 0,
  alone INTEGER NOT NULL DEFAULT 0,
  server TEXT NOT NULL,
  lease_until BIGINT NOT NULL
);
CREATE INDEX call_holds_user ON call_holds(user_id, kind);
CREATE INDEX call_holds_server ON call_holds(server);
CREATE TABLE limit_keys (
  key TEXT PRIMARY KEY,
  at BIGINT NOT NULL
);
CREATE INDEX limit_keys_at ON limit_keys(at);
ALTER TABLE device_tasks ADD COLUMN size BIGINT NOT NULL DEFAULT 0;
UPDATE device_tasks SET size = LENGTH(body) + LENGTH(result);
ALTER TABLE ticket_messages ADD COLUMN size BIGINT NOT NULL DEFAULT 0;
UPDATE ticket_messages SET size = LENGTH(body);
ALTER TABLE users ADD COLUMN email_key TEXT;
CREATE UNIQUE INDEX users_compared_email ON users(email_key);
)sql",
  };
  return list;
}

std::string for_engine(std::string sql, Database::Engine engine) {
  const std::string id = engine == Database::Engine::kSqlite
                             ? "INTEGER PRIMARY KEY"
                             : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
  for (size_t at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}", at)) {
    sql.replace(at, 4, id);
  }
  return sql;
}

}  // namespace

int schema_version() { return static_cast<int>(migrations().size()); }

Result<void> migrate(Database& db) {
  // Made under the same lock as the migrations, so that servers starting together on an empty
  // PostgreSQL database do not race to create it.
  Result<void> made = db.transaction([&](SqlConnection& c) -> Result<void> {
    if (db.engine() == Database::Engine::kPostgres) {
      Result<SqlResult> locked = c.run("SELECT pg_advisory_xact_lock(84215045)", {});
      if (!locked) return locked.failure();
    }
    Result<SqlResult> table = c.run(
        "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at "
        "BIGINT NOT NULL)",
        {});
    if (!table) return table.failure();
    return {};
  });
  if (!made) return fail("schema: " + made.error());
  for (int version = 1; version <= schema_version(); ++version) {
    Result<void> applied = db.transaction([&](SqlConnection& c) -> Result<void> {
      if (db.engine() == Database::Engine::kPostgres) {
        // Another server starting on the same database waits here instead of racing.
        Result<SqlResult> locked = c.run("SELECT pg_advisory_xact_lock(84215045)", {});
        if (!locked) return locked.failure();
      }
      Result<SqlResult> have =
          c.run("SELECT 1 FROM schema_migrations WHERE version = $1", {version});
      if (!have) return have.failure();
      if (!have->rows.empty()) return {};
      Result<void> ran = c.run_script(for_engine(migrations()[version - 1], db.engine()));
      if (!ran) return ran;
      Result<SqlResult> noted =
          c.run("INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                {version, static_cast<int64_t>(std::time(nullptr))});
      if (!noted) return noted.failure();
      return {};
    });
    if (!applied) return fail("schema version " + std::to_string(version) + ": " + applied.error());
  }
  return {};
}

}  // namespace tolvy::server
