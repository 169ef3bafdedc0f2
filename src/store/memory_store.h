// The screen memory: one SQLite database of frames, with a contentless full-text index (FTS5) and
// a term index of the store's own beside it. This is the store's one public header; how it finds
// a search's rows (the term index, the ranked search, what they rely on of FTS5, the reading of a
// query) is in internal/.
//
// Every write and every command's statements go through the store's connection while the store
// lock is held; a command takes the lock once for all its statements, but for a search, which
// reads its words' lists on up to six read-only connections the store keeps with the store
// lock let go (searches take one after another a lock of their own). A file made before the term
// index existed (or before its present layout) is brought up to date by a thread of the store's
// own, a step at a time.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "sqlite/sqlite.h"

namespace tolvy::store {

class RankedSearch;
class StoredTexts;
struct StatementSearch;
namespace term_index {
class Writer;
}

// A stored frame as the memory commands return it.
struct FrameRow {
  int64_t id = 0;
  double ts = 0;
  double last_seen = 0;
  std::string app;
  std::string title;
  std::string text;
  std::optional<std::string> snippet;
};

// A frame the recorder read from a display.
struct NewFrame {
  double ts = 0;
  std::string app;
  std::string display;
  std::string title;
  std::string text;
};

// A frame exchanged between the user's computers.
struct SyncFrame {
  std::string key;
  int64_t id = 0;
  double ts = 0;
  double last_seen = 0;
  std::string app;
  std::string title;
  std::string text;
};

Json frame_row_json(const FrameRow& row);
Json sync_frame_json(const SyncFrame& frame);

// The stored form of a text compressed with no dictionary: its UTF-8 bytes as a zlib stream at
// level 6, or the bytes themselves should compression fail. (The store compresses new frames with
// a dictionary of the file's own, which the stream names.)
std::string compress_text(std::string_view text);

class MemoryStore {
 public:
  // The file name of the memory in its data folder.
  static constexpr const char* kFileName = "memory.sqlite";
  // Rows of the term index that go into its lists together, for a new file.
  static constexpr int64_t kDefaultBlockRows = 4096;
  // The different words a search may hold (repeats count once): each is a pass over its matches
  // under the store lock. A search with more fails with a text saying so.
  static constexpr size_t kMaxSearchTerms = 16;

  // Opens (or creates) the memory in `data_folder` and brings its schema up to date: the first
  // batch, the two migrations (whose errors are ignored) and the index batch. Fails with SQLite's
  // message. `block_rows`: the term index's block for a new file (small ones for tests).
  static Result<std::shared_ptr<MemoryStore>> open(const std::filesystem::path& data_folder,
                                                   int64_t block_rows = kDefaultBlockRows);

  const std::filesystem::path& data_folder() const { return data_folder_; }

  // The frame and its full-text row in one transaction (a frame without its index row could never
  // be found); the new frame's id.
  Result<int64_t> insert_frame(const NewFrame& frame);
  // The same screen is still shown at `when`: a local frame's last_seen, to be synced again.
  Result<void> touch_frame(int64_t id, double when);

  Result<std::optional<FrameRow>> get(int64_t id);
  Result<std::vector<FrameRow>> frames_in_range(double since, double until, int64_t limit);
  // The rows and order of the search statement, found without ranking every match where it can.
  Result<std::vector<FrameRow>> search_frames(std::string_view query, double since, double until,
                                              const std::optional<std::string>& filter_app,
                                              int64_t limit);
  // [frame count, bytes of the files directly in the data folder].
  std::pair<int64_t, uint64_t> stats();
  // Deletes every frame, then rebuilds the file and empties its log, so that none of the deleted
  // text stays in either. Fails with SQLite's message when the frames cannot be deleted (then
  // none is), and with a text of its own when they were but another connection's read kept the
  // log from being emptied.
  Result<void> erase();
  // Deletes the frames last seen before `cutoff` with their full-text rows, in one transaction;
  // how many went.
  Result<int64_t> delete_older_than(double cutoff);
  Result<std::vector<SyncFrame>> unsynced(int64_t limit);
  // Each item by itself: a failing one leaves the others marked, and fails the call.
  Result<void> mark_synced(const std::vector<std::pair<int64_t, double>>& items);
  // The number of items that were new frames; all or nothing.
  Result<int64_t> import(const std::vector<SyncFrame>& items);
  Result<void> reset_sync();
  // A step of filling in the term index for frames stored before it had one (at most `most`
  // frames), or of taking out what an earlier layout kept, in one transaction; whether more is
  // left. A store that needs it does it on a thread of its own from open() on, a step at a time.
  Result<bool> fill_term_index(int64_t most);

  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

 private:
  friend struct StatementSearch;  // the tests' comparison with the statement

  MemoryStore(std::filesystem::path data_folder, sqlite::Database db);
  void fill_in_background();
  // After frames were added (the last `last_id`), a step of writing the search's copies to the
  // file when they are due; under the store lock.
  void keep_search_copies(sqlite::Database& db, int64_t last_id);

  Result<std::vector<FrameRow>> search(std::string_view query, double since, double until,
                                       const std::optional<std::string>& filter_app, int64_t limit,
                                       bool ranked);

  std::filesystem::path data_folder_;
  Mutex<sqlite::Database> db_;
  // A search's, taken before the store lock and held throughout: it guards ranked_ and readers_
  // while the store lock is let go. What clears ranked_ takes it too.
  std::mutex search_mutex_;
  // Connections of their own on which a search reads a query's words side by side.
  std::vector<sqlite::Database> readers_;
  std::unique_ptr<RankedSearch> ranked_;       // under search_mutex_ and the store lock
  std::unique_ptr<term_index::Writer> terms_;  // likewise
  std::unique_ptr<StoredTexts> texts_;         // the dictionaries of the file's texts
  std::thread filler_;
  std::mutex filler_mutex_;
  std::condition_variable filler_wake_;
  bool stopping_ = false;  // under filler_mutex_
};

}  // namespace tolvy::store
