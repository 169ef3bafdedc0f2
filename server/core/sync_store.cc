#include "server/core/sync_store.h"

#include <functional>

#include "server/core/devices.h"

namespace tolvy::server {
namespace {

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

// Takes `count` new stamps for the user inside the transaction; `stamp` of the answer is the last
// of them. The counter row stays locked until the transaction ends, so writes commit in the
// order of their stamps: a reader that sees a stamp has every smaller one too.
Result<SyncCounters> take_stamps(SqlConnection& c, int64_t user_id, int64_t count) {
  Result<SqlResult> taken = c.run(
      "INSERT INTO sync_counters (user_id, stamp) VALUES ($1, $2) ON CONFLICT (user_id) DO "
      "UPDATE SET stamp = sync_counters.stamp + $2 RETURNING stamp, bytes, frames",
      {user_id, count});
  if (!taken) return taken.failure();
  const SqlRow& row = taken->rows.at(0);
  return SyncCounters{row.integer(0), row.integer(1), row.integer(2)};
}

// Takes stamps for `count` rows, runs `store` for each (with its stamp, adding to the totals),
// and stores nothing when that would take the user past the quota.
Result<SyncWrite> store_stamped(
    Database& db, int64_t user, size_t count, int64_t quota_bytes,
    const std::function<Result<void>(SqlConnection&, size_t, int64_t, int64_t& bytes,
                                     int64_t& frames)>& store) {
  SyncWrite write;
  Result<void> done = db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SyncCounters> taken = take_stamps(c, user, static_cast<int64_t>(count));
    if (!taken) return taken.failure();
    write.stamp = taken->stamp;
    int64_t bytes = 0, frames = 0;
    for (size_t i = 0; i < count; ++i) {
      int64_t stamp = write.stamp - static_cast<int64_t>(count - 1 - i);
      if (Result<void> stored = store(c, i, stamp, bytes, frames); !stored) return stored;
    }
    if (bytes > 0 && taken->bytes + bytes > quota_bytes) return fail(ErrorKind::kFull, "quota");
    return add_to_totals(c, user, bytes, frames);
  });
  if (!done && done.kind() == ErrorKind::kFull) return SyncWrite{SyncWrite::Outcome::kFull, 0, {}};
  if (!done && done.kind() == ErrorKind::kConflict) write.outcome = SyncWrite::Outcome::kConflict;
  if (!done && write.outcome != SyncWrite::Outcome::kConflict) return done.failure();
  return write;
}

// The size of the row `sql` finds (by the user and one key), or none when there is none.
Result<std::optional<int64_t>> stored_size(SqlConnection& c, std::string_view sql,
                                           const SqlParams& params) {
  Result<SqlResult> found = c.run(sql, params);
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(found->rows.front().integer(0));
}

constexpr std::string_view kDocumentColumns = "kind, key, data, updated_at, device_id, stamp";

// A row of kDocumentColumns, its data unsealed.
Result<SyncDocument> document_from_row(const SealKey& key, const SqlRow& row) {
  Result<std::string> data = unseal(key, row.text(2));
  if (!data) return fail(row.text(0) + ": " + data.error());
  return SyncDocument{row.text(0),    row.text(1), std::move(*data),
                      row.integer(3), row.text(4), row.integer(5)};
}

// The stored documents that items with a `base` would overwrite though they are newer than it.
Result<void> find_conflicts(SqlConnection& c, const SealKey& key, int64_t user,
                            const std::vector<DocumentWrite>& items,
                            std::vector<SyncDocument>& out) {
  for (const DocumentWrite& item : items) {
    if (!item.base) continue;
    Result<SqlResult> found = c.run("SELECT " + std::string(kDocumentColumns) +
                                        " FROM sync_documents WHERE user_id = $1 AND kind = $2 "
                                        "AND key = $3 AND stamp > $4",
                                    {user, item.kind, item.key, *item.base});
    if (!found) return found.failure();
    for (const SqlRow& row : found->rows) {
      Result<SyncDocument> stored = document_from_row(key, row);
      if (!stored) return stored.failure();
      out.push_back(std::move(*stored));
    }
  }
  return {};
}

}  // namespace

Result<SyncPage<SyncDocument>> SyncStore::documents(int64_t user_id, int64_t since,
                                                    const SealKey& key, size_t max_items,
                                                    int64_t max_bytes) {
  // The page's documents by the sizes they answer with, so that only what fits one page is read
  // (always the first, however large); then the page as it goes out.
  Result<SqlResult> sizes = db_.run(
      "SELECT stamp, size FROM sync_documents WHERE user_id = $1 AND stamp > $2 ORDER BY stamp "
      "LIMIT $3",
      {user_id, since, static_cast<int64_t>(max_items + 1)});
  if (!sizes) return sizes.failure();
  SyncPage<SyncDocument> page;
  page.next = since;
  int64_t bytes = 0;
  size_t taken = 0;
  for (const SqlRow& row : sizes->rows) {
    if (taken == max_items || (taken > 0 && bytes + row.integer(1) > max_bytes)) break;
    bytes += row.integer(1);
    page.next = row.integer(0);
    ++taken;
  }
  page.more = taken < sizes->rows.size();
  if (taken == 0) return page;
  Result<SqlResult> rows = db_.run(
      "SELECT " + std::string(kDocumentColumns) +
          " FROM sync_documents WHERE user_id = $1 AND stamp > $2 AND stamp <= $3 ORDER BY stamp",
      {user_id, since, page.next});
  if (!rows) return rows.failure();
  page.items.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) {
    Result<SyncDocument> item = document_from_row(key, row);
    if (!item) return item.failure();
    page.items.push_back(std::move(*item));
  }
  return page;
}

Result<SyncWrite> SyncStore::put_documents(int64_t user_id, const std::string& device_id,
                                           const std::vector<DocumentWrite>& items,
                                           const SealKey& key, int64_t now, int64_t quota_bytes) {
  std::vector<SyncDocument> conflicts;
  Result<SyncWrite> write = store_stamped(
      db_, user_id, items.size(), quota_bytes,
      [&](SqlConnection& c, size_t i, int64_t stamp, int64_t& bytes, int64_t&) -> Result<void> {
        // Before anything is stored, with the user's stamps held: an item written over a newer
        // document than its writer saw stops the whole request.
        if (i == 0) {
          Result<void> checked = find_conflicts(c, key, user_id, items, conflicts);
          if (!checked) return checked;
          if (!conflicts.empty()) return fail(ErrorKind::kConflict, "conflict");
        }
        const DocumentWrite& item = items[i];
        int64_t size =
            json_text_size(item.kind) + json_text_size(item.key) + json_text_size(item.data);
        Result<std::optional<int64_t>> old = stored_size(
            c, "SELECT size FROM sync_documents WHERE user_id = $1 AND kind = $2 AND key = $3",
            {user_id, item.kind, item.key});
        if (!old) return old.failure();
        Result<SqlResult> stored = c.run(
            "INSERT INTO sync_documents (user_id, kind, key, data, size, updated_at, device_id, "
            "stamp) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (user_id, kind, key) DO "
            "UPDATE SET data = excluded.data, size = excluded.size, updated_at = "
            "excluded.updated_at, device_id = excluded.device_id, stamp = excluded.stamp",
            {user_id, item.kind, item.key, seal(key, item.data), size, item.updated_at, device_id,
             stamp});
        if (!stored) return stored.failure();
        bytes += size - old->value_or(0);
        if (item.kind == "live") return renew_task_lease(c, user_id, device_id, item.key, now);
        return {};
      });
  if (write && write->outcome == SyncWrite::Outcome::kConflict) {
    write->conflicts = std::move(conflicts);
  }
  return write;
}

Result<SyncPage<SyncFrame>> SyncStore::frames(int64_t user_id, int64_t after, int64_t limit,
                                              const SealKey& key) {
  Result<SqlResult> rows = db_.run(
      "SELECT key, data, stamp FROM sync_frames WHERE user_id = $1 AND stamp > $2 "
      "ORDER BY stamp LIMIT $3",
      {user_id, after, limit + 1});
  if (!rows) return rows.failure();
  SyncPage<SyncFrame> page;
  page.more = static_cast<int64_t>(rows->rows.size()) > limit;
  if (page.more) rows->rows.pop_back();
  page.next = after;
  page.items.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) {
    Result<std::string> record = unseal(key, row.text(1));
    if (!record) return record.failure();
    page.items.push_back({row.text(0), std::move(*record), row.integer(2)});
    page.next = row.integer(2);
  }
  return page;
}

Result<SyncWrite> SyncStore::put_frames(int64_t user_id, const std::vector<SyncFrame>& frames,
                                        const SealKey& key, int64_t quota_bytes) {
  return store_stamped(
      db_, user_id, frames.size(), quota_bytes,
      [&](SqlConnection& c, size_t i, int64_t stamp, int64_t& bytes,
          int64_t& count) -> Result<void> {
        const SyncFrame& frame = frames[i];
        int64_t size = static_cast<int64_t>(frame.key.size() + frame.record.size());
        Result<std::optional<int64_t>> old =
            stored_size(c, "SELECT size FROM sync_frames WHERE user_id = $1 AND key = $2",
                        {user_id, frame.key});
        if (!old) return old.failure();
        Result<SqlResult> stored = c.run(
            "INSERT INTO sync_frames (user_id, key, data, size, stamp) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (user_id, key) DO UPDATE SET data = excluded.data, size = excluded.size, "
            "stamp = excluded.stamp",
            {user_id, frame.key, seal(key, frame.record), size, stamp});
        if (!stored) return stored.failure();
        bytes += size - old->value_or(0);
        if (!*old) ++count;
        return {};
      });
}

Result<SyncCounters> SyncStore::counters(int64_t user_id) {
  Result<SqlResult> found =
      db_.run("SELECT stamp, bytes, frames FROM sync_counters WHERE user_id = $1", {user_id});
  if (!found) return found.failure();
  if (found->rows.empty()) return SyncCounters{};
  const SqlRow& row = found->rows.front();
  return SyncCounters{row.integer(0), row.integer(1), row.integer(2)};
}

Result<void> SyncStore::erase(int64_t user_id) {
  return db_.transaction([&](SqlConnection& c) -> Result<void> {
    for (std::string_view sql :
         {"DELETE FROM sync_documents WHERE user_id = $1",
          "DELETE FROM sync_frames WHERE user_id = $1",
          "UPDATE sync_counters SET bytes = 0, frames = 0 WHERE user_id = $1"}) {
      Result<SqlResult> ran = c.run(sql, {user_id});
      if (!ran) return ran.failure();
    }
    return {};
  });
}

Result<void> add_to_totals(SqlConnection& c, int64_t user_id, int64_t bytes, int64_t frames) {
  Result<SqlResult> added =
      c.run("UPDATE sync_counters SET bytes = bytes + $2, frames = frames + $3 WHERE user_id = $1",
            {user_id, bytes, frames});
  if (!added) return added.failure();
  return {};
}

}  // namespace tolvy::server
