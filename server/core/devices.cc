#include "server/core/devices.h"

#include <algorithm>

#include "server/core/sync_store.h"

namespace tolvy::server {
namespace {

// The sender waits 30 minutes; the receiver has a little longer to take the task.
constexpr int64_t kTaskLifeSeconds = 31 * 60;
// Then a task and its live lines are kept a day for the record, and dropped at the next send.
constexpr int64_t kTaskKeptSeconds = 24 * 3600;
constexpr int64_t kForgottenAfterSeconds = 30 * 24 * 3600;

// The user's tasks sent before `before`, and their live lines in the sync store: long finished
// or expired, nobody follows them any more.
Result<void> purge_old_tasks(SqlConnection& c, int64_t user, int64_t before) {
  Result<SqlResult> lines = c.run(
      "DELETE FROM sync_documents WHERE user_id = $1 AND kind = 'live' AND key IN "
      "(SELECT 'task-' || id FROM device_tasks WHERE user_id = $1 AND created_at < $2) "
      "RETURNING size",
      {user, before});
  if (!lines) return lines.failure();
  int64_t freed = 0;
  for (const SqlRow& row : lines->rows) freed += row.integer(0);
  if (freed > 0) {
    if (Result<void> counted = add_to_totals(c, user, -freed, 0); !counted) return counted;
  }
  Result<SqlResult> tasks =
      c.run("DELETE FROM device_tasks WHERE user_id = $1 AND created_at < $2", {user, before});
  if (!tasks) return tasks.failure();
  return {};
}

// Whether the user's computers have room for `device` (always, when it is known): the ones
// unseen for 30 days go first when they must.
Result<bool> room_for_device(SqlConnection& c, int64_t user, const std::string& device, int64_t now,
                             int64_t most) {
  Result<SqlResult> known =
      c.run("SELECT 1 FROM devices WHERE user_id = $1 AND device_id = $2", {user, device});
  if (!known) return known.failure();
  if (!known->rows.empty()) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<SqlResult> counted = c.run("SELECT COUNT(*) FROM devices WHERE user_id = $1", {user});
    if (!counted) return counted.failure();
    if (counted->rows.front().integer(0) < most) return true;
    if (attempt == 0) {
      Result<SqlResult> forgotten =
          c.run("DELETE FROM devices WHERE user_id = $1 AND last_seen < $2",
                {user, now - kForgottenAfterSeconds});
      if (!forgotten) return forgotten.failure();
    }
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> DeviceStore::name_of(int64_t user_id,
                                                        const std::string& device_id) {
  Result<SqlResult> found =
      db_.run("SELECT name, last_seen FROM devices WHERE user_id = $1 AND device_id = $2",
              {user_id, device_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->rows.front().text(0));
}

Result<std::optional<int64_t>> DeviceStore::last_seen(int64_t user_id,
                                                      const std::string& device_id) {
  Result<SqlResult> found = db_.run(
      "SELECT last_seen FROM devices WHERE user_id = $1 AND device_id = $2", {user_id, device_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(found->rows.front().integer(0));
}

Result<bool> DeviceStore::report(int64_t user_id, const Device& device, int64_t now,
                                 int64_t max_devices) {
  bool room = false;
  Result<void> noted = db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<bool> has_room = room_for_device(c, user_id, device.id, now, max_devices);
    if (!has_room) return has_room.failure();
    if (!*has_room) return {};
    Result<SqlResult> seen = c.run(
        "INSERT INTO devices (user_id, device_id, name, platform, created_at, last_seen) "
        "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (user_id, device_id) DO UPDATE SET "
        "name = excluded.name, platform = excluded.platform, last_seen = excluded.last_seen",
        {user_id, device.id, device.name, device.platform, now});
    if (!seen) return seen.failure();
    // The first computer to report is the active one until the user picks another.
    Result<SqlResult> active = c.run(
        "INSERT INTO active_devices (user_id, device_id) VALUES ($1, $2) "
        "ON CONFLICT (user_id) DO NOTHING",
        {user_id, device.id});
    if (!active) return active.failure();
    room = true;
    return {};
  });
  if (!noted) return noted.failure();
  return room;
}

Result<DeviceOverview> DeviceStore::overview(int64_t user_id, const std::string& device_id,
                                             int64_t now) {
  Result<SqlResult> active = db_.run(
      "SELECT a.device_id, d.name FROM active_devices a LEFT JOIN devices d "
      "ON d.user_id = a.user_id AND d.device_id = a.device_id WHERE a.user_id = $1",
      {user_id});
  if (!active) return active.failure();
  Result<SqlResult> online = db_.run(
      "SELECT device_id, name, platform FROM devices WHERE user_id = $1 AND last_seen >= $2 "
      "ORDER BY created_at, device_id",
      {user_id, now - kOnlineSeconds});
  if (!online) return online.failure();
  Result<SqlResult> pending = db_.run(
      "SELECT COUNT(*) FROM device_tasks WHERE user_id = $1 AND to_device = $2 AND "
      "status = 'waiting' AND lease_until <= $3 AND expires_at > $3",
      {user_id, device_id, now});
  if (!pending) return pending.failure();
  DeviceOverview overview;
  if (!active->rows.empty()) {
    overview.active = active->rows.front().text(0);
    overview.active_name = active->rows.front().text(1);
  }
  for (const SqlRow& row : online->rows) {
    overview.online.push_back({row.text(0), row.text(1), row.text(2)});
  }
  overview.pending_tasks = pending->rows.front().integer(0);
  return overview;
}

Result<void> DeviceStore::set_active(int64_t user_id, const std::string& device_id) {
  return execute(db_,
                 "INSERT INTO active_devices (user_id, device_id) VALUES ($1, $2) "
                 "ON CONFLICT (user_id) DO UPDATE SET device_id = excluded.device_id",
                 {user_id, device_id});
}

Result<SentTask> DeviceStore::send_task(int64_t user_id, const std::string& from,
                                        const std::string& from_name, const std::string& to,
                                        std::string_view body, std::string_view bot, int64_t now,
                                        int64_t max_waiting, int64_t max_bytes) {
  SentTask sent;
  const int64_t size = static_cast<int64_t>(body.size() + bot.size() + from_name.size());
  Result<void> made = db_.transaction([&](SqlConnection& c) -> Result<void> {
    sent = SentTask();
    // The user's row is the lock, so that sends on any server count their room in turn.
    Result<SqlResult> locked =
        c.run("SELECT id FROM users WHERE id = $1" + std::string(row_lock(db_)), {user_id});
    if (!locked) return locked.failure();
    // Read before the task exists, so every live line written for it has a later stamp.
    Result<SqlResult> current =
        c.run("SELECT stamp FROM sync_counters WHERE user_id = $1", {user_id});
    if (!current) return current.failure();
    if (!current->rows.empty()) sent.stamp = current->rows.front().integer(0);
    if (Result<void> purged = purge_old_tasks(c, user_id, now - kTaskKeptSeconds); !purged) {
      return purged;
    }
    Result<SqlResult> kept = c.run(
        "SELECT COALESCE(SUM(CASE WHEN status = 'waiting' AND expires_at > $2 THEN 1 ELSE 0 END), "
        "0), COALESCE(SUM(size), 0) FROM device_tasks WHERE user_id = $1",
        {user_id, now});
    if (!kept) return kept.failure();
    if (kept->rows.front().integer(0) >= max_waiting) {
      sent.room = TaskRoom::kTooMany;
      return {};
    }
    if (kept->rows.front().integer(1) + size > max_bytes) {
      sent.room = TaskRoom::kTooLarge;
      return {};
    }
    Result<SqlResult> added = c.run(
        "INSERT INTO device_tasks (user_id, from_device, from_name, to_device, body, bot, "
        "status, created_at, expires_at, size) "
        "VALUES ($1, $2, $3, $4, $5, $6, 'waiting', $7, $8, $9) RETURNING id",
        {user_id, from, from_name, to, body, bot, now, now + kTaskLifeSeconds, size});
    if (!added) return added.failure();
    sent.id = added->rows.front().integer(0);
    return {};
  });
  if (!made) return made.failure();
  return sent;
}

Result<std::vector<HandedTask>> DeviceStore::take_tasks(int64_t user_id,
                                                        const std::string& device_id, int64_t now) {
  // One statement takes the lease, so two checks at once never both get a task.
  Result<SqlResult> taken = db_.run(
      "UPDATE device_tasks SET lease_until = $4 WHERE user_id = $1 AND to_device = $2 AND "
      "status = 'waiting' AND lease_until <= $3 AND expires_at > $3 "
      "RETURNING id, body, bot, from_name",
      {user_id, device_id, now, now + kTaskLeaseSeconds});
  if (!taken) return taken.failure();
  std::vector<HandedTask> tasks;
  tasks.reserve(taken->rows.size());
  for (const SqlRow& row : taken->rows) {
    tasks.push_back({row.integer(0), row.text(1), row.text(2), row.text(3)});
  }
  std::sort(tasks.begin(), tasks.end(),
            [](const HandedTask& a, const HandedTask& b) { return a.id < b.id; });
  return tasks;
}

Result<std::optional<Task>> DeviceStore::task(int64_t id, int64_t user_id) {
  Result<SqlResult> found = db_.run(
      "SELECT status, result, lease_until, expires_at FROM device_tasks "
      "WHERE id = $1 AND user_id = $2",
      {id, user_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<Task>();
  const SqlRow& row = found->rows.front();
  return std::optional<Task>(Task{row.text(0), row.text(1), row.integer(2), row.integer(3)});
}

Result<bool> DeviceStore::finish_task(int64_t id, int64_t user_id, const std::string& device_id,
                                      bool ok, std::string_view result) {
  // Only the computer the task went to answers it; the first answer stays.
  Result<SqlResult> known =
      db_.run("SELECT 1 FROM device_tasks WHERE id = $1 AND user_id = $2 AND to_device = $3",
              {id, user_id, device_id});
  if (!known) return known.failure();
  if (known->rows.empty()) return false;
  Result<SqlResult> stored = db_.run(
      "UPDATE device_tasks SET status = $3, result = $4, size = size + $5 WHERE id = $1 AND "
      "user_id = $2 AND status = 'waiting'",
      {id, user_id, ok ? "done" : "failed", result, static_cast<int64_t>(result.size())});
  if (!stored) return stored.failure();
  return true;
}

Result<void> renew_task_lease(SqlConnection& c, int64_t user_id, const std::string& device_id,
                              std::string_view live_key, int64_t now) {
  constexpr std::string_view kPrefix = "task-";
  if (!live_key.starts_with(kPrefix)) return {};
  std::string digits(live_key.substr(kPrefix.size()));
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  Result<SqlResult> renewed = c.run(
      "UPDATE device_tasks SET lease_until = $5 WHERE id = $1 AND user_id = $2 AND "
      "to_device = $3 AND status = 'waiting' AND lease_until < $5 AND expires_at > $4",
      {static_cast<int64_t>(std::stoll(digits)), user_id, device_id, now,
       now + kTaskRunningLeaseSeconds});
  if (!renewed) return renewed.failure();
  return {};
}

}  // namespace tolvy::server
