#include "lib/run_app.h"

#include "base/fatal.h"
#include "platform/folders.h"

namespace tolvy {
namespace fs = std::filesystem;

Result<fs::path> data_folder() {
  Result<fs::path> base = platform::known_folder(platform::KnownFolder::kRoamingAppData);
  if (!base) base = platform::temp_folder();
  if (!base) return base;
  fs::path folder = *base / "Tolvy";
  // Everything that was on the screen lies here: the folder is the user's alone.
  Result<void> made = platform::create_private_folder(folder);
  if (!made) return made.failure();
  return folder;
}

Result<std::shared_ptr<MemoryStore>> open_memory_store(const fs::path& folder) {
  // The connection is serialised by the store's own lock, so SQLite's per-connection mutex is
  // left out; a library built for one thread only could not be used from the recorder at all.
  if (sqlite3_threadsafe() == 0) return fail(std::string("SQLite is built for one thread only"));
  Result<sqlite::Database> db =
      sqlite::Database::open((folder / "memory.sqlite").string(),
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  if (!db) return db.failure();
  Result<void> step = db->set_busy_timeout(5000);
  if (step) step = prepare_memory_schema(*db);
  if (!step) return step.failure();
  return std::make_shared<MemoryStore>(folder, std::move(*db));
}

Result<App> prepare_app() {
  Result<fs::path> folder = data_folder();
  if (!folder) return fail("memory store: " + folder.error());
  Result<std::shared_ptr<MemoryStore>> memory = open_memory_store(*folder);
  if (!memory) return fail("memory store: " + memory.error());
  return App{std::move(*memory), std::make_shared<RecorderState>(), std::make_shared<AudioState>()};
}

}  // namespace tolvy
