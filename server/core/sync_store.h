// The sync store: each user's documents (one current version per kind and key, with its writer)
// and screen-memory frames. Every stored write takes a new stamp of the user's; the page's cursors
// follow those stamps, never a computer's clock, so a slow upload or a clock that runs behind is
// never skipped. The data is sealed under the server's key before it is stored; kinds, keys and
// stamps stay readable for the lookups. Thread-safe; keeps nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/core/crypto.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct SyncCounters {
  int64_t stamp = 0;   // the user's latest stamp
  int64_t bytes = 0;   // stored data, before sealing
  int64_t frames = 0;  // stored screen-memory frames
};

struct SyncDocument {
  std::string kind;
  std::string key;
  std::string data;
  int64_t updated_at = 0;  // the writer's clock
  std::string device_id;   // the writer
  int64_t stamp = 0;
};

struct DocumentWrite {
  std::string kind;
  std::string key;
  std::string data;
  int64_t updated_at = 0;
  // The stamp of the version its writer saw; none writes over whatever is stored.
  std::optional<int64_t> base;
};

struct SyncFrame {
  std::string key;
  std::string record;  // the frame's JSON text, without its key
  int64_t stamp = 0;   // when read
};

template <class Item>
struct SyncPage {
  std::vector<Item> items;
  int64_t next = 0;  // the cursor after the page
  bool more = false;
};

// How a write went: stored (with the last stamp it took), or nothing stored at all.
struct SyncWrite {
  enum class Outcome { kStored, kFull, kConflict };
  Outcome outcome = Outcome::kStored;
  int64_t stamp = 0;
  // For kConflict: the stored documents newer than what their writer saw.
  std::vector<SyncDocument> conflicts;
};

class SyncStore {
 public:
  explicit SyncStore(Database& db) : db_(db) {}

  // The user's documents after the stamp `since`, in stamp order: at most `max_items`, and no more
  // than `max_bytes` of what they answer with (the first always, however large).
  Result<SyncPage<SyncDocument>> documents(int64_t user_id, int64_t since, const SealKey& key,
                                           size_t max_items, int64_t max_bytes);
  // Stores every document, or none: not when one was written over a newer version than its writer
  // saw, nor when the user would pass `quota_bytes`. A `kind` "live" document renews its task's
  // lease (see renew_task_lease).
  Result<SyncWrite> put_documents(int64_t user_id, const std::string& device_id,
                                  const std::vector<DocumentWrite>& items, const SealKey& key,
                                  int64_t now, int64_t quota_bytes);

  // The user's frames after the stamp `after`, at most `limit`, in stamp order.
  Result<SyncPage<SyncFrame>> frames(int64_t user_id, int64_t after, int64_t limit,
                                     const SealKey& key);
  // Stores every frame (a frame seen again replaces its key's), or none past the quota.
  Result<SyncWrite> put_frames(int64_t user_id, const std::vector<SyncFrame>& frames,
                               const SealKey& key, int64_t quota_bytes);

  // The user's counters now (all 0 before the first write).
  Result<SyncCounters> counters(int64_t user_id);
  // Every document and frame of the user's. The stamps go on from where they were, so no cursor
  // of the user's ever runs ahead.
  Result<void> erase(int64_t user_id);

 private:
  Database& db_;
};

// Adds to the user's totals of stored bytes and frames, in the transaction that changed them.
Result<void> add_to_totals(SqlConnection& c, int64_t user_id, int64_t bytes, int64_t frames);

}  // namespace tolvy::server
