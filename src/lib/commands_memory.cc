// The memory commands: arguments decoded in order, then the store does the work in a blocking job.
// Every one of them waits for the store lock, which a long search or import holds: none may run on
// the event loop. Also here: the thread that deletes screen text past its keeping time, and
// recorder_status, which reads the recorder's state and not the store.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/app.h"
#include "lib/command_task.h"
#include "lib/commands.h"

namespace tolvy {
namespace {

// How long screen text is kept, and the thread that deletes older frames now and once a day.
struct TextKeeper {
  std::mutex mutex;
  std::condition_variable changed;
  double days = 0;
  std::weak_ptr<store::MemoryStore> memory;
  bool started = false;
};

// Never destroyed: its thread runs until the process ends.
TextKeeper& text_keeper() {
  static auto* keeper = new TextKeeper;
  return *keeper;
}

void keep_text_loop() {
  TextKeeper& keeper = text_keeper();
  std::unique_lock<std::mutex> lock(keeper.mutex);
  for (;;) {
    const double days = keeper.days;
    std::shared_ptr<store::MemoryStore> memory = keeper.memory.lock();
    lock.unlock();
    if (days > 0 && memory) {
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      (void)memory->delete_older_than(now - days * 86400);  // a failure waits for the next day
    }
    memory.reset();
    lock.lock();
    keeper.changed.wait_for(lock, std::chrono::hours(24));  // a new setting wakes it early
  }
}

Result<Json> frame_list(Result<std::vector<store::FrameRow>> rows) {
  if (!rows) return rows.failure();
  Json out = Json::array();
  for (const store::FrameRow& row : *rows) out.push_back(store::frame_row_json(row));
  return out;
}

std::shared_ptr<store::MemoryStore> memory_of(CommandTask& task) { return task.app()->memory; }

}  // namespace

void memory_search(CommandTask& task) {
  auto memory = memory_of(task);
  std::string query = task.args.text("query");
  double since = task.args.number("since");
  double until = task.args.number("until");
  std::optional<std::string> filter_app = task.args.text_or_null("filterApp");
  int64_t limit = task.args.integer("limit");
  task.run_blocking(
      [=] { return frame_list(memory->search_frames(query, since, until, filter_app, limit)); });
}

void memory_range(CommandTask& task) {
  auto memory = memory_of(task);
  double since = task.args.number("since");
  double until = task.args.number("until");
  int64_t limit = task.args.integer("limit");
  task.run_blocking([=] { return frame_list(memory->frames_in_range(since, until, limit)); });
}

void memory_get(CommandTask& task) {
  auto memory = memory_of(task);
  int64_t id = task.args.integer("id");
  task.run_blocking([=]() -> Result<Json> {
    Result<std::optional<store::FrameRow>> row = memory->get(id);
    if (!row) return row.failure();
    return *row ? store::frame_row_json(**row) : Json(nullptr);
  });
}

void memory_stats(CommandTask& task) {
  task.run_blocking([memory = memory_of(task)]() -> Result<Json> {
    auto [count, bytes] = memory->stats();
    return Json::array({count, bytes});
  });
}

void memory_erase(CommandTask& task) {
  task.run_blocking([memory = memory_of(task)]() -> Result<Json> {
    if (Result<void> erased = memory->erase(); !erased) return erased.failure();
    return Json(nullptr);
  });
}

void memory_unsynced(CommandTask& task) {
  auto memory = memory_of(task);
  int64_t limit = task.args.integer("limit");
  task.run_blocking([=]() -> Result<Json> {
    Result<std::vector<store::SyncFrame>> frames = memory->unsynced(limit);
    if (!frames) return frames.failure();
    Json out = Json::array();
    for (const store::SyncFrame& frame : *frames) out.push_back(store::sync_frame_json(frame));
    return out;
  });
}

void memory_mark_synced(CommandTask& task) {
  auto memory = memory_of(task);
  auto items = task.args.id_last_seen_pairs("items");
  task.run_blocking([memory, items = std::move(items)]() -> Result<Json> {
    if (Result<void> marked = memory->mark_synced(items); !marked) return marked.failure();
    return Json(nullptr);
  });
}

void memory_import(CommandTask& task) {
  auto memory = memory_of(task);
  auto items = task.args.sync_frames("items");
  task.run_blocking([memory, items = std::move(items)]() -> Result<Json> {
    Result<int64_t> inserted = memory->import(items);
    if (!inserted) return inserted.failure();
    return Json(*inserted);
  });
}

void memory_reset_sync(CommandTask& task) {
  task.run_blocking([memory = memory_of(task)]() -> Result<Json> {
    if (Result<void> reset = memory->reset_sync(); !reset) return reset.failure();
    return Json(nullptr);
  });
}

void keep_text_for(std::shared_ptr<store::MemoryStore> memory, double days) {
  TextKeeper& keeper = text_keeper();
  std::lock_guard<std::mutex> lock(keeper.mutex);
  keeper.days = std::isfinite(days) && days > 0 ? days : 0;  // anything else keeps everything
  keeper.memory = std::move(memory);
  if (!keeper.started) {
    keeper.started = true;
    std::thread(keep_text_loop).detach();
  } else {
    keeper.changed.notify_one();
  }
}

Result<Json> recorder_status(CommandContext& ctx) {
  return recorder_status_json(ctx.app()->recorder->status.get());
}

}  // namespace tolvy
