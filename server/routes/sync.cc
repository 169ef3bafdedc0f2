// The sync routes: the user's documents and screen-memory frames in the sync store, read in pages
// after a cursor of the user's stamps, and the store's usage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "server/core/sync_store.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

namespace tolvy::server {
namespace {

constexpr size_t kMaxKind = 40;
constexpr size_t kMaxKey = 200;
constexpr size_t kMaxDevice = 100;
constexpr size_t kMaxDocuments = 1000;
constexpr size_t kMaxFrames = 5000;
// A page of documents, by the bytes they answer with; one larger document goes alone.
constexpr int64_t kStatePageBytes = 4 << 20;
constexpr int64_t kDefaultPage = 500;
constexpr int64_t kMaxPage = 1000;
// Above the page's own bound for one request, so that one chat of several MB still fits.
constexpr size_t kMaxSyncBody = 24 << 20;

const Text kBadItem{"Each item needs a kind, a key, its data as text and an updatedAt time.",
                    "Hver færsla þarf tegund, lykil, gögn sem texta og tíma í updatedAt."};
const Text kBadBase{"An item's base must be the whole stamp it was written over.",
                    "Grunnur færslu verður að vera heill stimpill þess sem skrifað var yfir."};
const Text kConflict{
    "Another computer changed some of these since this one last saw them. Merge and try again.",
    "Önnur tölva breytti einhverju af þessu síðan þessi sá það síðast. Sameinaðu og reyndu "
    "aftur."};
const Text kBadFrame{
    "Each frame needs a key, an id, ts and lastSeen times, and app, title and text.",
    "Hver mynd þarf lykil, auðkenni, tímana ts og lastSeen, og app, title og text."};
const Text kTooMany{"At most {} items can go in one request.",
                    "Í mesta lagi {} færslur mega fara í eina beiðni."};
const Text kBadCursor{"The cursor must be a number.", "Bendillinn verður að vera tala."};
const Text kFull{
    "The sync storage is full ({} MB). Delete the copy on the server in the settings, or sync "
    "less.",
    "Samstillingargeymslan er full ({} MB). Eyddu afritinu á þjóninum í stillingunum eða "
    "samstilltu minna."};

// A writer's clock in milliseconds, or another number of the same range.
bool time_fits(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>()) &&
         std::abs(value.get<double>()) < 9e15;
}

bool text_fits(const Json& value, size_t max) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() &&
         value.get_ref<const std::string&>().size() <= max;
}

// A cursor of the query: a number, cut to a whole one; none when malformed. Missing means 0.
std::optional<int64_t> cursor(const Call& call, std::string_view name) {
  std::string text = call.request.query_value(name);
  if (text.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (value <= 0) return 0;
  if (value >= 9e15) return std::nullopt;
  return static_cast<int64_t>(std::floor(value));
}

int64_t quota_bytes(const Call& call) { return call.services.settings.sync_quota_mb * 1024 * 1024; }

Json document_json(SyncDocument&& document) {
  return Json{{"kind", std::move(document.kind)},          {"key", std::move(document.key)},
              {"data", std::move(document.data)},          {"updatedAt", document.updated_at},
              {"deviceId", std::move(document.device_id)}, {"stamp", document.stamp}};
}

Reply get_state(Call& call) {
  std::optional<int64_t> since = cursor(call, "since");
  if (!since) return Reply::error(400, "bad_cursor", kBadCursor);
  Result<SealKey> key = call.services.server_key.get();
  if (!key) return Reply::internal("sync key: " + key.error());
  Result<SyncPage<SyncDocument>> page =
      call.services.sync.documents(call.me().id, *since, *key, kMaxDocuments, kStatePageBytes);
  if (!page) return Reply::internal("sync state: " + page.error());
  Json items = Json::array();
  for (SyncDocument& document : page->items) items.push_back(document_json(std::move(document)));
  return Reply::json({{"items", std::move(items)}, {"next", page->next}, {"more", page->more}});
}

// The answer to a write the store refused, or none when it was stored.
std::optional<Reply> refused(const Call& call, SyncWrite& write) {
  if (write.outcome == SyncWrite::Outcome::kFull) {
    return Reply::error(413, "sync_full",
                        kFull.format({std::to_string(call.services.settings.sync_quota_mb)}));
  }
  if (write.outcome == SyncWrite::Outcome::kConflict) {
    Json items = Json::array();
    for (SyncDocument& document : write.conflicts) {
      items.push_back(document_json(std::move(document)));
    }
    Reply reply = Reply::error(409, "sync_conflict", kConflict);
    reply.extra("items", std::move(items));
    return reply;
  }
  return std::nullopt;
}

Reply put_state(Call& call) {
  Body body(call, {"deviceId", "items"});
  std::string device = body.text("deviceId");
  Json items = body.list("items");
  if (!body.ok()) return body.reply();
  if (device.empty() || device.size() > kMaxDevice) {
    return Reply::error(400, "bad_device", kBadDeviceId);
  }
  if (items.size() > kMaxDocuments) {
    return Reply::error(400, "too_many_items", kTooMany.format({std::to_string(kMaxDocuments)}));
  }
  for (const Json& item : items) {
    if (item.is_object() && item.contains("base")) {
      const Json& base = item["base"];
      if (!base.is_number_integer() || base.get<int64_t>() < 0) {
        return Reply::error(400, "bad_item", kBadBase);
      }
    }
    if (!item.is_object() || !text_fits(item.value("kind", Json()), kMaxKind) ||
        !text_fits(item.value("key", Json()), kMaxKey) || !item.value("data", Json()).is_string() ||
        !time_fits(item.value("updatedAt", Json()))) {
      return Reply::error(400, "bad_item", kBadItem);
    }
  }
  if (items.empty()) {
    Result<SyncCounters> now = call.services.sync.counters(call.me().id);
    if (!now) return Reply::internal("sync state: " + now.error());
    return Reply::json({{"stamp", now->stamp}});
  }
  Result<SealKey> key = call.services.server_key.get();
  if (!key) return Reply::internal("sync key: " + key.error());

  std::vector<DocumentWrite> writes;
  writes.reserve(items.size());
  for (Json& item : items) {
    DocumentWrite& write = writes.emplace_back();
    write.kind = std::move(item["kind"].get_ref<std::string&>());
    write.key = std::move(item["key"].get_ref<std::string&>());
    write.data = std::move(item["data"].get_ref<std::string&>());
    write.updated_at = static_cast<int64_t>(std::llround(item["updatedAt"].get<double>()));
    if (item.contains("base")) write.base = item["base"].get<int64_t>();
  }
  Result<SyncWrite> write = call.services.sync.put_documents(
      call.me().id, device, writes, *key, call.services.now(), quota_bytes(call));
  if (!write) return Reply::internal("sync state: " + write.error());
  if (std::optional<Reply> refusal = refused(call, *write)) return *refusal;
  return Reply::json({{"stamp", write->stamp}});
}

// A frame as it is kept: every field but the key, which is the row's own.
std::optional<Json> frame_record(const Json& item) {
  if (!item.is_object() || !text_fits(item.value("key", Json()), kMaxKey)) return std::nullopt;
  Json record = Json::object();
  for (const char* name : {"id", "ts", "lastSeen"}) {
    const Json& value = item.value(name, Json());
    if (!time_fits(value)) return std::nullopt;
    record[name] = value;
  }
  for (const char* name : {"app", "title", "text"}) {
    const Json& value = item.value(name, Json());
    if (!value.is_string() && !value.is_null()) return std::nullopt;
    record[name] = value.is_string() ? value : Json("");
  }
  return record;
}

Reply get_memory(Call& call) {
  std::optional<int64_t> after = cursor(call, "after");
  if (!after) return Reply::error(400, "bad_cursor", kBadCursor);
  std::optional<int64_t> limit = cursor(call, "limit");
  int64_t size = limit && *limit > 0 ? std::min(*limit, kMaxPage) : kDefaultPage;
  Result<SealKey> key = call.services.server_key.get();
  if (!key) return Reply::internal("sync key: " + key.error());
  Result<SyncPage<SyncFrame>> page = call.services.sync.frames(call.me().id, *after, size, *key);
  if (!page) return Reply::internal("sync memory: " + page.error());
  Json items = Json::array();
  for (const SyncFrame& stored : page->items) {
    Json frame = parse_json_text(stored.record);
    if (!frame.is_object()) return Reply::internal("sync memory: a stored frame is not an object");
    frame["key"] = stored.key;
    items.push_back(std::move(frame));
  }
  return Reply::json({{"items", std::move(items)}, {"next", page->next}, {"more", page->more}});
}

Reply post_memory(Call& call) {
  Body body(call, {"items"});
  Json items = body.list("items");
  if (!body.ok()) return body.reply();
  if (items.size() > kMaxFrames) {
    return Reply::error(400, "too_many_items", kTooMany.format({std::to_string(kMaxFrames)}));
  }
  std::vector<SyncFrame> frames;
  frames.reserve(items.size());
  for (const Json& item : items) {
    std::optional<Json> record = frame_record(item);
    if (!record) return Reply::error(400, "bad_frame", kBadFrame);
    frames.push_back({item["key"].get<std::string>(), record->dump(), 0});
  }
  if (items.empty()) return Reply::json(Json::object());
  Result<SealKey> key = call.services.server_key.get();
  if (!key) return Reply::internal("sync key: " + key.error());
  Result<SyncWrite> write =
      call.services.sync.put_frames(call.me().id, frames, *key, quota_bytes(call));
  if (!write) return Reply::internal("sync memory: " + write.error());
  if (std::optional<Reply> refusal = refused(call, *write)) return *refusal;
  return Reply::json({{"stamp", write->stamp}});
}

Reply usage(Call& call) {
  Result<SyncCounters> counters = call.services.sync.counters(call.me().id);
  if (!counters) return Reply::internal("sync usage: " + counters.error());
  return Reply::json({{"bytes", counters->bytes},
                      {"quotaMB", call.services.settings.sync_quota_mb},
                      {"screens", counters->frames}});
}

Reply erase(Call& call) {
  Result<void> done = call.services.sync.erase(call.me().id);
  if (!done) return Reply::internal("sync erase: " + done.error());
  return Reply::json(Json::object());
}

}  // namespace

void add_sync_routes(Router& router) {
  router.add({"GET", "/v1/sync/state", Access::kSignedIn, get_state});
  router.add({"PUT", "/v1/sync/state", Access::kSignedIn, put_state, kMaxSyncBody});
  router.add({"GET", "/v1/sync/memory", Access::kSignedIn, get_memory});
  router.add({"POST", "/v1/sync/memory", Access::kSignedIn, post_memory, kMaxSyncBody});
  router.add({"GET", "/v1/sync/usage", Access::kSignedIn, usage});
  router.add({"DELETE", "/v1/sync", Access::kSignedIn, erase});
}

}  // namespace tolvy::server
