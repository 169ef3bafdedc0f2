// What the sync routes tell the task inbox: a computer that writes a task's live lines has the
// task, so it is not handed out again while they keep coming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/database.h"
#include "server/texts.h"

namespace tolvy::server {

// A device id that is missing or not of the shape device ids have.
extern const Text kBadDeviceId;

// A task handed out and not shown to be taken within this time is handed out again.
constexpr int64_t kTaskLeaseSeconds = 30;
// A task whose live lines stop for this long is handed out again (its computer restarted).
constexpr int64_t kTaskRunningLeaseSeconds = 180;

// For the live item `live_key` ("task-{id}") written by `device_id`: renews that task's lease when
// it is the user's and went to that computer. Any other key is left alone.
Result<void> renew_task_lease(SqlConnection& c, int64_t user_id, const std::string& device_id,
                              std::string_view live_key, int64_t now);

}  // namespace tolvy::server
