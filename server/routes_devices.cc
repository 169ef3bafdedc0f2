// The user's computers and the tasks they send each other. Everything is the signed-in user's:
// a device id is looked up among that user's computers only, so another user's id is unknown
// here, and a task goes only to one of the sender's own computers.
//
// The inbox hands a task out under a lease. While the receiving computer shows that it has the
// task (its live lines), the lease is renewed; when it lapses without a result (the inbox's answer
// was lost, the page closed), the task is handed out again, until its result arrives or it expires.
#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "server/body.h"
#include "server/devices.h"
#include "server/routes.h"
#include "server/services.h"
#include "server/sync_store.h"

namespace tolvy::server {
namespace {

constexpr size_t kMaxDeviceId = 100;
constexpr size_t kMaxName = 100;
constexpr size_t kMaxPlatform = 20;
constexpr size_t kMaxBot = 200;
constexpr size_t kMaxTask = 20000;
constexpr size_t kMaxResult = 100000;
// A task of kMaxTask characters of up to four bytes each, with its JSON around it.
constexpr size_t kMaxTaskBody = 128 * 1024;
constexpr size_t kMaxResultBody = 1024 * 1024;
// Three missed heartbeats (one each 30 seconds) and a computer counts as offline.
constexpr int64_t kOnlineSeconds = 90;
// The sender waits 30 minutes; the receiver has a little longer to take the task.
constexpr int64_t kTaskLifeSeconds = 31 * 60;
// Then a task and its live lines are kept a day for the record, and dropped at the next send.
constexpr int64_t kTaskKeptSeconds = 24 * 3600;

const Text kUnknownDevice{
    "This computer isn't registered yet. It registers itself within half a minute.",
    "Þessi tölva er ekki skráð enn. Hún skráir sig sjálf innan hálfrar mínútu."};
const Text kUnknownTarget{"That computer isn't one of yours.", "Þessi tölva er ekki ein af þínum."};
const Text kOffline{"That computer isn't online.", "Sú tölva er ekki tengd."};
const Text kEmptyTask{"The task has no text.", "Verkið hefur engan texta."};
const Text kLongTask{"A task can be at most 20,000 characters.",
                     "Verk má vera í mesta lagi 20.000 stafir."};
const Text kNoTask{"This task doesn't exist.", "Þetta verk er ekki til."};
const Text kExpired{"The other computer didn't finish the task in time.",
                    "Hin tölvan kláraði verkið ekki í tæka tíð."};

std::string cut(std::string_view text, size_t chars) {
  return std::string(first_chars(trim_white_space(text), chars));
}

bool device_id_fits(const std::string& id) {
  if (id.empty() || id.size() > kMaxDeviceId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c != 0x7f; });
}

// The user's computer `device_id`: its name, or none when the user has no such computer.
Result<std::optional<std::string>> device_name(Database& db, int64_t user_id,
                                               const std::string& device_id) {
  Result<SqlResult> found =
      db.run("SELECT name, last_seen FROM devices WHERE user_id = $1 AND device_id = $2",
             {user_id, device_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->rows.front().text(0));
}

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

const Text kTooManyDevices{
    "This account already has {} computers. Computers unused for 30 days make room.",
    "Þessi aðgangur er þegar með {} tölvur. Tölvur sem ekki hafa verið notaðar í 30 daga rýma "
    "til."};
constexpr int64_t kForgottenAfterSeconds = 30 * 24 * 3600;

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

Reply heartbeat(Call& call) {
  Body body(call, {"deviceId", "name", "platform"});
  std::string device = body.text("deviceId");
  std::string name = cut(body.text("name"), kMaxName);
  std::string platform = cut(body.optional_text("platform").value_or(""), kMaxPlatform);
  if (!body.ok()) return body.reply();
  if (!device_id_fits(device)) return Reply::error(400, "bad_device", kBadDeviceId);
  if (name.empty()) name = "Computer";

  Services& s = call.services;
  const int64_t user = call.me().id;
  const int64_t now = s.now();
  bool full = false;
  Result<void> noted = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<bool> room = room_for_device(c, user, device, now, s.settings.max_devices_per_account);
    if (!room) return room.failure();
    if (!*room) {
      full = true;
      return {};
    }
    Result<SqlResult> seen = c.run(
        "INSERT INTO devices (user_id, device_id, name, platform, created_at, last_seen) "
        "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (user_id, device_id) DO UPDATE SET "
        "name = excluded.name, platform = excluded.platform, last_seen = excluded.last_seen",
        {user, device, name, platform, now});
    if (!seen) return seen.failure();
    // The first computer to report is the active one until the user picks another.
    Result<SqlResult> active = c.run(
        "INSERT INTO active_devices (user_id, device_id) VALUES ($1, $2) "
        "ON CONFLICT (user_id) DO NOTHING",
        {user, device});
    if (!active) return active.failure();
    return {};
  });
  if (!noted) return Reply::internal("heartbeat: " + noted.error());
  if (full) {
    return Reply::error(
        409, "too_many_devices",
        kTooManyDevices.format({std::to_string(s.settings.max_devices_per_account)}));
  }

  Result<SqlResult> active = s.db.run(
      "SELECT a.device_id, d.name FROM active_devices a LEFT JOIN devices d "
      "ON d.user_id = a.user_id AND d.device_id = a.device_id WHERE a.user_id = $1",
      {user});
  if (!active) return Reply::internal("heartbeat active: " + active.error());
  Result<SqlResult> online = s.db.run(
      "SELECT device_id, name, platform FROM devices WHERE user_id = $1 AND last_seen >= $2 "
      "ORDER BY created_at, device_id",
      {user, now - kOnlineSeconds});
  if (!online) return Reply::internal("heartbeat online: " + online.error());
  Result<SqlResult> pending = s.db.run(
      "SELECT COUNT(*) FROM device_tasks WHERE user_id = $1 AND to_device = $2 AND "
      "status = 'waiting' AND lease_until <= $3 AND expires_at > $3",
      {user, device, now});
  if (!pending) return Reply::internal("heartbeat tasks: " + pending.error());

  Json computers = Json::array();
  for (const SqlRow& row : online->rows) {
    computers.push_back({{"id", row.text(0)}, {"name", row.text(1)}, {"platform", row.text(2)}});
  }
  Json answer = {{"online", std::move(computers)},
                 {"pendingTasks", pending->rows.front().integer(0)}};
  if (!active->rows.empty()) {
    answer["active"] = active->rows.front().text(0);
    answer["activeName"] = active->rows.front().text(1);
  }
  return Reply::json(std::move(answer));
}

Reply activate(Call& call) {
  Body body(call, {"deviceId"});
  std::string device = body.text("deviceId");
  if (!body.ok()) return body.reply();
  Database& db = call.services.db;
  const int64_t user = call.me().id;
  Result<std::optional<std::string>> known = device_name(db, user, device);
  if (!known) return Reply::internal("activate: " + known.error());
  if (!*known) return Reply::error(404, "unknown_device", kUnknownDevice);
  Result<SqlResult> set = db.run(
      "INSERT INTO active_devices (user_id, device_id) VALUES ($1, $2) "
      "ON CONFLICT (user_id) DO UPDATE SET device_id = excluded.device_id",
      {user, device});
  if (!set) return Reply::internal("activate: " + set.error());
  return Reply::json(Json::object());
}

Reply send_task(Call& call) {
  Body body(call, {"from", "to", "body", "bot"});
  std::string from = body.text("from");
  std::string to = body.text("to");
  std::string text(trim_white_space(body.text("body")));
  std::string bot = cut(body.optional_text("bot").value_or(""), kMaxBot);
  if (!body.ok()) return body.reply();
  if (text.empty()) return Reply::error(400, "empty_task", kEmptyTask);
  if (count_chars(text) > kMaxTask) return Reply::error(400, "task_too_long", kLongTask);

  Services& s = call.services;
  const int64_t user = call.me().id;
  const int64_t now = s.now();
  Result<std::optional<std::string>> sender = device_name(s.db, user, from);
  if (!sender) return Reply::internal("task sender: " + sender.error());
  if (!*sender) return Reply::error(404, "unknown_device", kUnknownDevice);
  Result<SqlResult> target =
      s.db.run("SELECT last_seen FROM devices WHERE user_id = $1 AND device_id = $2", {user, to});
  if (!target) return Reply::internal("task target: " + target.error());
  if (target->rows.empty()) return Reply::error(404, "unknown_target", kUnknownTarget);
  if (target->rows.front().integer(0) < now - kOnlineSeconds) {
    return Reply::error(409, "device_offline", kOffline);
  }

  int64_t id = 0;
  int64_t stamp = 0;
  Result<void> made = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    // Read before the task exists, so every live line written for it has a later stamp.
    Result<SqlResult> current = c.run("SELECT stamp FROM sync_counters WHERE user_id = $1", {user});
    if (!current) return current.failure();
    if (!current->rows.empty()) stamp = current->rows.front().integer(0);
    if (Result<void> purged = purge_old_tasks(c, user, now - kTaskKeptSeconds); !purged) {
      return purged;
    }
    Result<SqlResult> added = c.run(
        "INSERT INTO device_tasks (user_id, from_device, from_name, to_device, body, bot, "
        "status, created_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, 'waiting', $7, $8) "
        "RETURNING id",
        {user, from, **sender, to, text, bot, now, now + kTaskLifeSeconds});
    if (!added) return added.failure();
    id = added->rows.front().integer(0);
    return {};
  });
  if (!made) return Reply::internal("task: " + made.error());
  return Reply::json({{"id", std::to_string(id)}, {"stamp", stamp}});
}

Reply inbox(Call& call) {
  std::string device = call.request.query_value("deviceId");
  Services& s = call.services;
  const int64_t user = call.me().id;
  const int64_t now = s.now();
  Result<std::optional<std::string>> known = device_name(s.db, user, device);
  if (!known) return Reply::internal("inbox: " + known.error());
  if (!*known) return Reply::error(404, "unknown_device", kUnknownDevice);
  // One statement takes the lease, so two checks at once never both get a task.
  Result<SqlResult> taken = s.db.run(
      "UPDATE device_tasks SET lease_until = $4 WHERE user_id = $1 AND to_device = $2 AND "
      "status = 'waiting' AND lease_until <= $3 AND expires_at > $3 "
      "RETURNING id, body, bot, from_name",
      {user, device, now, now + kTaskLeaseSeconds});
  if (!taken) return Reply::internal("inbox: " + taken.error());
  std::vector<const SqlRow*> rows;
  for (const SqlRow& row : taken->rows) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(),
            [](const SqlRow* a, const SqlRow* b) { return a->integer(0) < b->integer(0); });
  Json tasks = Json::array();
  for (const SqlRow* row : rows) {
    tasks.push_back({{"id", std::to_string(row->integer(0))},
                     {"body", row->text(1)},
                     {"bot", row->text(2)},
                     {"fromName", row->text(3)}});
  }
  return Reply::json({{"tasks", std::move(tasks)}});
}

Reply task_status(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return Reply::error(404, "task_not_found", kNoTask);
  Services& s = call.services;
  Result<SqlResult> found = s.db.run(
      "SELECT status, result, lease_until, expires_at FROM device_tasks "
      "WHERE id = $1 AND user_id = $2",
      {*id, call.me().id});
  if (!found) return Reply::internal("task status: " + found.error());
  if (found->rows.empty()) return Reply::error(404, "task_not_found", kNoTask);
  const SqlRow& row = found->rows.front();
  std::string status = row.text(0);
  if (status == "done" || status == "failed") {
    return Reply::json({{"status", status}, {"result", row.text(1)}});
  }
  const int64_t now = s.now();
  if (row.integer(3) <= now) {
    return Reply::json({{"status", "failed"}, {"result", kExpired.in(call.lang)}});
  }
  return Reply::json({{"status", row.integer(2) > now ? "running" : "waiting"}});
}

Reply task_result(Call& call) {
  Body body(call, {"deviceId", "ok", "result"});
  std::string device = body.text("deviceId");
  bool ok = body.boolean("ok");
  std::string result = body.optional_text("result").value_or("");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return Reply::error(404, "task_not_found", kNoTask);
  Database& db = call.services.db;
  const int64_t user = call.me().id;
  // Only the computer the task went to answers it; the first answer stays.
  Result<SqlResult> known =
      db.run("SELECT 1 FROM device_tasks WHERE id = $1 AND user_id = $2 AND to_device = $3",
             {*id, user, device});
  if (!known) return Reply::internal("task result: " + known.error());
  if (known->rows.empty()) return Reply::error(404, "task_not_found", kNoTask);
  Result<SqlResult> stored = db.run(
      "UPDATE device_tasks SET status = $3, result = $4 WHERE id = $1 AND user_id = $2 AND "
      "status = 'waiting'",
      {*id, user, ok ? "done" : "failed", std::string(first_chars(result, kMaxResult))});
  if (!stored) return Reply::internal("task result: " + stored.error());
  return Reply::json(Json::object());
}

}  // namespace

const Text kBadDeviceId{"This computer's id is missing or malformed.",
                        "Auðkenni tölvunnar vantar eða er rangt."};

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

void add_device_routes(Router& router) {
  router.add({"POST", "/v1/devices/heartbeat", Access::kSignedIn, heartbeat});
  router.add({"POST", "/v1/devices/activate", Access::kSignedIn, activate});
  router.add({"POST", "/v1/devices/tasks", Access::kSignedIn, send_task, kMaxTaskBody});
  router.add({"GET", "/v1/devices/tasks/inbox", Access::kSignedIn, inbox});
  router.add({"GET", "/v1/devices/tasks/{id}", Access::kSignedIn, task_status});
  router.add(
      {"POST", "/v1/devices/tasks/{id}/result", Access::kSignedIn, task_result, kMaxResultBody});
}

}  // namespace tolvy::server
