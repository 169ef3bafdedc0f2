// The memory commands: arguments decoded in order, then the store does the work.
#include "lib/app.h"
#include "lib/commands.h"

namespace tolvy {
namespace {

Json frame_list(const std::vector<FrameRow>& rows) {
  Json out = Json::array();
  for (const FrameRow& row : rows) out.push_back(frame_row_json(row));
  return out;
}

Result<Json> frame_list(Result<std::vector<FrameRow>> rows) {
  if (!rows) return rows.failure();
  return frame_list(*rows);
}

}  // namespace

Result<Json> memory_search(CommandContext& ctx) {
  auto app = ctx.app();
  std::string query = ctx.args.text("query");
  double since = ctx.args.number("since");
  double until = ctx.args.number("until");
  std::optional<std::string> filter_app = ctx.args.text_or_null("filterApp");
  int64_t limit = ctx.args.integer("limit");
  return frame_list(app->memory->search_frames(query, since, until, filter_app, limit));
}

Result<Json> memory_range(CommandContext& ctx) {
  auto app = ctx.app();
  double since = ctx.args.number("since");
  double until = ctx.args.number("until");
  int64_t limit = ctx.args.integer("limit");
  return frame_list(app->memory->frames_in_range(since, until, limit));
}

Result<Json> memory_get(CommandContext& ctx) {
  auto app = ctx.app();
  int64_t id = ctx.args.integer("id");
  Result<std::optional<FrameRow>> row = app->memory->get(id);
  if (!row) return row.failure();
  return *row ? frame_row_json(**row) : Json(nullptr);
}

Result<Json> memory_stats(CommandContext& ctx) {
  auto [count, bytes] = ctx.app()->memory->stats();
  return Json::array({count, bytes});
}

Result<Json> memory_erase(CommandContext& ctx) {
  ctx.app()->memory->erase();
  return Json(nullptr);
}

Result<Json> memory_unsynced(CommandContext& ctx) {
  auto app = ctx.app();
  int64_t limit = ctx.args.integer("limit");
  Result<std::vector<SyncFrame>> frames = app->memory->unsynced(limit);
  if (!frames) return frames.failure();
  Json out = Json::array();
  for (const SyncFrame& frame : *frames) out.push_back(sync_frame_json(frame));
  return out;
}

Result<Json> memory_mark_synced(CommandContext& ctx) {
  auto app = ctx.app();
  app->memory->mark_synced(ctx.args.id_last_seen_pairs("items"));
  return Json(nullptr);
}

Result<Json> memory_import(CommandContext& ctx) {
  auto app = ctx.app();
  Result<int64_t> inserted = app->memory->import(ctx.args.sync_frames("items"));
  if (!inserted) return inserted.failure();
  return Json(*inserted);
}

Result<Json> memory_reset_sync(CommandContext& ctx) {
  ctx.app()->memory->reset_sync();
  return Json(nullptr);
}

Result<Json> recorder_status(CommandContext& ctx) {
  return recorder_status_json(ctx.app()->recorder->status.get());
}

}  // namespace tolvy
