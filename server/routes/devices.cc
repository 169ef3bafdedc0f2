// The user's computers and the tasks they send each other (the devices store): a heartbeat,
// the active computer, sending a task, the receiving computer's inbox, and the task's status and
// result.
#include "server/core/devices.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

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

const Text kUnknownDevice{
    "This computer isn't registered yet. It registers itself within half a minute.",
    "Þessi tölva er ekki skráð enn. Hún skráir sig sjálf innan hálfrar mínútu."};
const Text kUnknownTarget{"That computer isn't one of yours.", "Þessi tölva er ekki ein af þínum."};
const Text kOffline{"That computer isn't online.", "Sú tölva er ekki tengd."};
const Text kTooManyTasks{
    "{} tasks are already waiting for your computers. Wait for them to be done and try again.",
    "{} verk bíða nú þegar eftir tölvunum þínum. Bíddu eftir að þau klárist og reyndu aftur."};
const Text kTasksFull{
    "Your tasks hold too much for now. Send a shorter one, or wait a day for the finished ones to "
    "be dropped.",
    "Verkin þín eru of umfangsmikil í bili. Sendu styttra verk eða bíddu í sólarhring eftir að "
    "þau sem er lokið falli út."};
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

const Text kTooManyDevices{
    "This account already has {} computers. Computers unused for 30 days make room.",
    "Þessi aðgangur er þegar með {} tölvur. Tölvur sem ekki hafa verið notaðar í 30 daga rýma "
    "til."};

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
  Result<bool> noted =
      s.devices.report(user, {device, name, platform}, now, s.settings.max_devices_per_account);
  if (!noted) return Reply::internal("heartbeat: " + noted.error());
  if (!*noted) {
    return Reply::error(
        409, "too_many_devices",
        kTooManyDevices.format({std::to_string(s.settings.max_devices_per_account)}));
  }
  Result<DeviceOverview> seen = s.devices.overview(user, device, now);
  if (!seen) return Reply::internal("heartbeat: " + seen.error());
  Json computers = Json::array();
  for (const Device& d : seen->online) {
    computers.push_back({{"id", d.id}, {"name", d.name}, {"platform", d.platform}});
  }
  Json answer = {{"online", std::move(computers)}, {"pendingTasks", seen->pending_tasks}};
  if (seen->active) {
    answer["active"] = *seen->active;
    answer["activeName"] = seen->active_name;
  }
  return Reply::json(std::move(answer));
}

Reply activate(Call& call) {
  Body body(call, {"deviceId"});
  std::string device = body.text("deviceId");
  if (!body.ok()) return body.reply();
  DeviceStore& devices = call.services.devices;
  const int64_t user = call.me().id;
  Result<std::optional<std::string>> known = devices.name_of(user, device);
  if (!known) return Reply::internal("activate: " + known.error());
  if (!*known) return Reply::error(404, "unknown_device", kUnknownDevice);
  Result<void> set = devices.set_active(user, device);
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
  Result<std::optional<std::string>> sender = s.devices.name_of(user, from);
  if (!sender) return Reply::internal("task sender: " + sender.error());
  if (!*sender) return Reply::error(404, "unknown_device", kUnknownDevice);
  Result<std::optional<int64_t>> target = s.devices.last_seen(user, to);
  if (!target) return Reply::internal("task target: " + target.error());
  if (!*target) return Reply::error(404, "unknown_target", kUnknownTarget);
  if (**target < now - kOnlineSeconds) return Reply::error(409, "device_offline", kOffline);
  Result<SentTask> sent =
      s.devices.send_task(user, from, **sender, to, text, bot, now, s.settings.max_waiting_tasks,
                          s.settings.max_task_mb << 20);
  if (!sent) return Reply::internal("task: " + sent.error());
  if (sent->room == TaskRoom::kTooMany) {
    return Reply::error(409, "too_many_tasks",
                        kTooManyTasks.format({std::to_string(s.settings.max_waiting_tasks)}));
  }
  if (sent->room == TaskRoom::kTooLarge) return Reply::error(413, "tasks_too_large", kTasksFull);
  return Reply::json({{"id", std::to_string(sent->id)}, {"stamp", sent->stamp}});
}

Reply inbox(Call& call) {
  std::string device = call.request.query_value("deviceId");
  Services& s = call.services;
  const int64_t user = call.me().id;
  Result<std::optional<std::string>> known = s.devices.name_of(user, device);
  if (!known) return Reply::internal("inbox: " + known.error());
  if (!*known) return Reply::error(404, "unknown_device", kUnknownDevice);
  Result<std::vector<HandedTask>> taken = s.devices.take_tasks(user, device, s.now());
  if (!taken) return Reply::internal("inbox: " + taken.error());
  Json tasks = Json::array();
  for (const HandedTask& task : *taken) {
    tasks.push_back({{"id", std::to_string(task.id)},
                     {"body", task.body},
                     {"bot", task.bot},
                     {"fromName", task.from_name}});
  }
  return Reply::json({{"tasks", std::move(tasks)}});
}

Reply task_status(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return Reply::error(404, "task_not_found", kNoTask);
  Services& s = call.services;
  Result<std::optional<Task>> found = s.devices.task(*id, call.me().id);
  if (!found) return Reply::internal("task status: " + found.error());
  if (!*found) return Reply::error(404, "task_not_found", kNoTask);
  const Task& task = **found;
  if (task.status == "done" || task.status == "failed") {
    return Reply::json({{"status", task.status}, {"result", task.result}});
  }
  const int64_t now = s.now();
  if (task.expires_at <= now) {
    return Reply::json({{"status", "failed"}, {"result", kExpired.in(call.lang)}});
  }
  return Reply::json({{"status", task.lease_until > now ? "running" : "waiting"}});
}

Reply task_result(Call& call) {
  Body body(call, {"deviceId", "ok", "result"});
  std::string device = body.text("deviceId");
  bool ok = body.boolean("ok");
  std::string result = body.optional_text("result").value_or("");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return Reply::error(404, "task_not_found", kNoTask);
  Result<bool> stored = call.services.devices.finish_task(*id, call.me().id, device, ok,
                                                          first_chars(result, kMaxResult));
  if (!stored) return Reply::internal("task result: " + stored.error());
  if (!*stored) return Reply::error(404, "task_not_found", kNoTask);
  return Reply::json(Json::object());
}

}  // namespace

const Text kBadDeviceId{"This computer's id is missing or malformed.",
                        "Auðkenni tölvunnar vantar eða er rangt."};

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
