// The sync store: each user's documents (one current version per kind and key, with its writer)
// and screen-memory frames. Every stored write takes a new stamp of the user's (sync_store.h);
// the page's cursors follow those stamps, never a computer's clock, so a slow upload or a clock
// that runs behind is never skipped. The data is sealed under the server's key before it is
// stored; kinds, keys and stamps stay readable for the lookups.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "server/body.h"
#include "server/devices.h"
#include "server/routes.h"
#include "server/services.h"
#include "server/sync_store.h"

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

constexpr std::string_view kQuotaReached = "quota";
constexpr std::string_view kConflicted = "conflict";

// The bytes `text` takes as a JSON string, without its quotes: what a stored document counts
// against the quota is what an answer will hold.
int64_t json_text_size(std::string_view text) {
  int64_t size = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else if (byte < 0x20) {
      size += 6;  // \u00XX
    } else {
      ++size;
    }
  }
  return size;
}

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

Reply full(const Call& call) {
  return Reply::error(413, "sync_full",
                      kFull.format({std::to_string(call.services.settings.sync_quota_mb)}));
}

// Takes stamps for `count` rows, runs `store` for each (with its stamp, adding to the totals),
// and refuses the whole request when it would take the user past the quota.
Result<int64_t> store_stamped(
    Call& call, size_t count,
    const std::function<Result<void>(SqlConnection&, size_t, int64_t, int64_t& bytes,
                                     int64_t& frames)>& store) {
  const int64_t user = call.me().id;
  int64_t last = 0;
  Result<void> done = call.services.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SyncCounters> taken = take_stamps(c, user, static_cast<int64_t>(count));
    if (!taken) return taken.failure();
    last = taken->stamp;
    int64_t bytes = 0, frames = 0;
    for (size_t i = 0; i < count; ++i) {
      int64_t stamp = last - static_cast<int64_t>(count - 1 - i);
      if (Result<void> stored = store(c, i, stamp, bytes, frames); !stored) return stored;
    }
    if (bytes > 0 && taken->bytes + bytes > quota_bytes(call)) {
      return fail(std::string(kQuotaReached));
    }
    return add_to_totals(c, user, bytes, frames);
  });
  if (!done) return done.failure();
  return last;
}

// The size of the row `sql` finds (by the user and one key), or none when there is none.
Result<std::optional<int64_t>> stored_size(SqlConnection& c, std::string_view sql,
                                           const SqlParams& params) {
  Result<SqlResult> found = c.run(sql, params);
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(found->rows.front().integer(0));
}

// The documents of `rows` (kind, key, data, updated_at, device_id, stamp) as GET answers them.
Result<Json> document_item(const SealKey& key, const SqlRow& row) {
  Result<std::string> data = unseal(key, row.text(2));
  if (!data) return fail(row.text(0) + ": " + data.error());
  return Json{{"kind", row.text(0)},         {"key", row.text(1)},      {"data", std::move(*data)},
              {"updatedAt", row.integer(3)}, {"deviceId", row.text(4)}, {"stamp", row.integer(5)}};
}

constexpr std::string_view kDocumentColumns = "kind, key, data, updated_at, device_id, stamp";

Reply get_state(Call& call) {
  std::optional<int64_t> since = cursor(call, "since");
  if (!since) return Reply::error(400, "bad_cursor", kBadCursor);
  Result<SealKey> key = call.services.google.key();
  if (!key) return Reply::internal("sync key: " + key.error());
  // The page's documents by the sizes they answer with, so that only what fits one page is read
  // (always the first, however large); then the page as it goes out.
  Result<SqlResult> sizes = call.services.db.run(
      "SELECT stamp, size FROM sync_documents WHERE user_id = $1 AND stamp > $2 ORDER BY stamp "
      "LIMIT $3",
      {call.me().id, *since, static_cast<int64_t>(kMaxDocuments + 1)});
  if (!sizes) return Reply::internal("sync state: " + sizes.error());
  int64_t last = *since, bytes = 0;
  size_t taken = 0;
  for (const SqlRow& row : sizes->rows) {
    if (taken == kMaxDocuments || (taken > 0 && bytes + row.integer(1) > kStatePageBytes)) break;
    bytes += row.integer(1);
    last = row.integer(0);
    ++taken;
  }
  bool more = taken < sizes->rows.size();
  Json items = Json::array();
  if (taken > 0) {
    Result<SqlResult> rows = call.services.db.run(
        "SELECT " + std::string(kDocumentColumns) +
            " FROM sync_documents WHERE user_id = $1 AND stamp > $2 AND stamp <= $3 ORDER BY stamp",
        {call.me().id, *since, last});
    if (!rows) return Reply::internal("sync state: " + rows.error());
    for (const SqlRow& row : rows->rows) {
      Result<Json> item = document_item(*key, row);
      if (!item) return Reply::internal("sync state " + item.error());
      items.push_back(std::move(*item));
    }
  }
  return Reply::json({{"items", std::move(items)}, {"next", last}, {"more", more}});
}

// The stored documents that items with a `base` would overwrite though they are newer than it.
Result<void> find_conflicts(SqlConnection& c, const SealKey& key, int64_t user, const Json& items,
                            Json& out) {
  for (const Json& item : items) {
    if (!item.contains("base")) continue;
    Result<SqlResult> found = c.run("SELECT " + std::string(kDocumentColumns) +
                                        " FROM sync_documents WHERE user_id = $1 AND kind = $2 "
                                        "AND key = $3 AND stamp > $4",
                                    {user, item["kind"].get<std::string>(),
                                     item["key"].get<std::string>(), item["base"].get<int64_t>()});
    if (!found) return found.failure();
    for (const SqlRow& row : found->rows) {
      Result<Json> stored = document_item(key, row);
      if (!stored) return stored.failure();
      out.push_back(std::move(*stored));
    }
  }
  return {};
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
    Result<SyncCounters> now = sync_counters(call.services.db, call.me().id);
    if (!now) return Reply::internal("sync state: " + now.error());
    return Reply::json({{"stamp", now->stamp}});
  }
  Result<SealKey> key = call.services.google.key();
  if (!key) return Reply::internal("sync key: " + key.error());

  const int64_t user = call.me().id;
  const int64_t now = call.services.now();
  Json conflicts = Json::array();
  Result<int64_t> last = store_stamped(
      call, items.size(),
      [&](SqlConnection& c, size_t i, int64_t stamp, int64_t& bytes, int64_t&) -> Result<void> {
        // Before anything is stored, with the user's stamps held: an item written over a newer
        // document than its writer saw stops the whole request.
        if (i == 0) {
          Result<void> checked = find_conflicts(c, *key, user, items, conflicts);
          if (!checked) return checked;
          if (!conflicts.empty()) return fail(std::string(kConflicted));
        }
        const Json& item = items[i];
        const std::string& kind = item["kind"].get_ref<const std::string&>();
        const std::string& name = item["key"].get_ref<const std::string&>();
        const std::string& data = item["data"].get_ref<const std::string&>();
        int64_t size = json_text_size(kind) + json_text_size(name) + json_text_size(data);
        Result<std::optional<int64_t>> old = stored_size(
            c, "SELECT size FROM sync_documents WHERE user_id = $1 AND kind = $2 AND key = $3",
            {user, kind, name});
        if (!old) return old.failure();
        Result<SqlResult> stored = c.run(
            "INSERT INTO sync_documents (user_id, kind, key, data, size, updated_at, device_id, "
            "stamp) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (user_id, kind, key) DO "
            "UPDATE SET data = excluded.data, size = excluded.size, updated_at = "
            "excluded.updated_at, device_id = excluded.device_id, stamp = excluded.stamp",
            {user, kind, name, seal(*key, data), size,
             static_cast<int64_t>(std::llround(item["updatedAt"].get<double>())), device, stamp});
        if (!stored) return stored.failure();
        bytes += size - old->value_or(0);
        if (kind == "live") return renew_task_lease(c, user, device, name, now);
        return {};
      });
  if (!last && last.error() == kQuotaReached) return full(call);
  if (!last && last.error() == kConflicted) {
    Reply reply = Reply::error(409, "sync_conflict", kConflict);
    reply.extra("items", std::move(conflicts));
    return reply;
  }
  if (!last) return Reply::internal("sync state: " + last.error());
  return Reply::json({{"stamp", *last}});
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
  int64_t page = limit && *limit > 0 ? std::min(*limit, kMaxPage) : kDefaultPage;
  Result<SealKey> key = call.services.google.key();
  if (!key) return Reply::internal("sync key: " + key.error());
  Result<SqlResult> rows = call.services.db.run(
      "SELECT key, data, stamp FROM sync_frames WHERE user_id = $1 AND stamp > $2 "
      "ORDER BY stamp LIMIT $3",
      {call.me().id, *after, page + 1});
  if (!rows) return Reply::internal("sync memory: " + rows.error());
  bool more = static_cast<int64_t>(rows->rows.size()) > page;
  if (more) rows->rows.pop_back();
  Json items = Json::array();
  int64_t next = *after;
  for (const SqlRow& row : rows->rows) {
    Result<std::string> data = unseal(*key, row.text(1));
    if (!data) return Reply::internal("sync memory: " + data.error());
    Json frame = parse_json_text(*data);
    if (!frame.is_object()) return Reply::internal("sync memory: a stored frame is not an object");
    frame["key"] = row.text(0);
    items.push_back(std::move(frame));
    next = row.integer(2);
  }
  return Reply::json({{"items", std::move(items)}, {"next", next}, {"more", more}});
}

Reply post_memory(Call& call) {
  Body body(call, {"items"});
  Json items = body.list("items");
  if (!body.ok()) return body.reply();
  if (items.size() > kMaxFrames) {
    return Reply::error(400, "too_many_items", kTooMany.format({std::to_string(kMaxFrames)}));
  }
  std::vector<std::string> records;
  records.reserve(items.size());
  for (const Json& item : items) {
    std::optional<Json> record = frame_record(item);
    if (!record) return Reply::error(400, "bad_frame", kBadFrame);
    records.push_back(record->dump());
  }
  if (items.empty()) return Reply::json(Json::object());
  Result<SealKey> key = call.services.google.key();
  if (!key) return Reply::internal("sync key: " + key.error());

  const int64_t user = call.me().id;
  Result<int64_t> last = store_stamped(
      call, items.size(),
      [&](SqlConnection& c, size_t i, int64_t stamp, int64_t& bytes,
          int64_t& frames) -> Result<void> {
        const std::string& name = items[i]["key"].get_ref<const std::string&>();
        int64_t size = static_cast<int64_t>(name.size() + records[i].size());
        Result<std::optional<int64_t>> old = stored_size(
            c, "SELECT size FROM sync_frames WHERE user_id = $1 AND key = $2", {user, name});
        if (!old) return old.failure();
        Result<SqlResult> stored = c.run(
            "INSERT INTO sync_frames (user_id, key, data, size, stamp) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (user_id, key) DO UPDATE SET data = excluded.data, size = excluded.size, "
            "stamp = excluded.stamp",
            {user, name, seal(*key, records[i]), size, stamp});
        if (!stored) return stored.failure();
        bytes += size - old->value_or(0);
        if (!*old) ++frames;
        return {};
      });
  if (!last && last.error() == kQuotaReached) return full(call);
  if (!last) return Reply::internal("sync memory: " + last.error());
  return Reply::json({{"stamp", *last}});
}

Reply usage(Call& call) {
  Result<SyncCounters> counters = sync_counters(call.services.db, call.me().id);
  if (!counters) return Reply::internal("sync usage: " + counters.error());
  return Reply::json({{"bytes", counters->bytes},
                      {"quotaMB", call.services.settings.sync_quota_mb},
                      {"screens", counters->frames}});
}

Reply erase(Call& call) {
  const int64_t user = call.me().id;
  // The stamps go on from where they were, so no cursor of the user's ever runs ahead.
  Result<void> done = call.services.db.transaction([&](SqlConnection& c) -> Result<void> {
    for (std::string_view sql :
         {"DELETE FROM sync_documents WHERE user_id = $1",
          "DELETE FROM sync_frames WHERE user_id = $1",
          "UPDATE sync_counters SET bytes = 0, frames = 0 WHERE user_id = $1"}) {
      Result<SqlResult> ran = c.run(sql, {user});
      if (!ran) return ran.failure();
    }
    return {};
  });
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
