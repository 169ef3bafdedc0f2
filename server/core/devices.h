// The user's computers and the tasks they send each other, in the database. Everything is one
// user's: a device id is looked up among that user's computers only, and a task goes only to one
// of the sender's own computers. Thread-safe; keeps nothing in memory.
//
// The inbox hands a task out under a lease. While the receiving computer shows that it has the
// task (its live lines, through the sync routes), the lease is renewed; when it lapses without a
// result, the task is handed out again, until its result arrives or it expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// Three missed heartbeats (one each 30 seconds) and a computer counts as offline.
constexpr int64_t kOnlineSeconds = 90;
// A task handed out and not shown to be taken within this time is handed out again.
constexpr int64_t kTaskLeaseSeconds = 30;
// A task whose live lines stop for this long is handed out again (its computer restarted).
constexpr int64_t kTaskRunningLeaseSeconds = 180;

struct Device {
  std::string id;
  std::string name;
  std::string platform;
};

// What a heartbeat answers: the user's active computer, those online, and the tasks waiting for
// the computer that beat.
struct DeviceOverview {
  std::optional<std::string> active;
  std::string active_name;
  std::vector<Device> online;  // the first registered first
  int64_t pending_tasks = 0;
};

// Whether the account has room for one more task.
enum class TaskRoom {
  kRoom,
  kTooMany,   // it has its most tasks waiting
  kTooLarge,  // what its tasks hold would pass its bound
};

struct SentTask {
  TaskRoom room = TaskRoom::kRoom;  // a task is stored only with room
  int64_t id = 0;
  // The user's sync stamp before the task existed: every live line written for it comes later.
  int64_t stamp = 0;
};

struct HandedTask {
  int64_t id = 0;
  std::string body;
  std::string bot;
  std::string from_name;
};

struct Task {
  std::string status;  // "waiting", "done" or "failed"
  std::string result;
  int64_t lease_until = 0;
  int64_t expires_at = 0;
};

class DeviceStore {
 public:
  explicit DeviceStore(Database& db) : db_(db) {}

  // The name of the user's computer, or none when the user has no such computer.
  Result<std::optional<std::string>> name_of(int64_t user_id, const std::string& device_id);
  // When the user's computer was last seen, or none.
  Result<std::optional<int64_t>> last_seen(int64_t user_id, const std::string& device_id);

  // Notes the computer as seen now, registering it when new; the first to report becomes the
  // active one. False when it is new and the user already has `max_devices` computers, after
  // those unseen for 30 days made what room they could.
  Result<bool> report(int64_t user_id, const Device& device, int64_t now, int64_t max_devices);
  Result<DeviceOverview> overview(int64_t user_id, const std::string& device_id, int64_t now);
  Result<void> set_active(int64_t user_id, const std::string& device_id);

  // A new task waiting for `to`, until it expires, while the user has fewer than `max_waiting`
  // waiting and all the user's tasks with their results hold at most `max_bytes` with it; the
  // user's tasks of long ago and their live lines go first.
  Result<SentTask> send_task(int64_t user_id, const std::string& from, const std::string& from_name,
                             const std::string& to, std::string_view body, std::string_view bot,
                             int64_t now, int64_t max_waiting, int64_t max_bytes);
  // The tasks waiting for the computer, handed out under a new lease, oldest first.
  Result<std::vector<HandedTask>> take_tasks(int64_t user_id, const std::string& device_id,
                                             int64_t now);
  Result<std::optional<Task>> task(int64_t id, int64_t user_id);
  // The result of a task sent to `device_id`: false when there is no such task; the first result
  // stays.
  Result<bool> finish_task(int64_t id, int64_t user_id, const std::string& device_id, bool ok,
                           std::string_view result);

 private:
  Database& db_;
};

// For the live item `live_key` ("task-{id}") written by `device_id`: renews that task's lease when
// it is the user's and went to that computer. Any other key is left alone.
Result<void> renew_task_lease(SqlConnection& c, int64_t user_id, const std::string& device_id,
                              std::string_view live_key, int64_t now);

}  // namespace tolvy::server
