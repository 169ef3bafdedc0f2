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

Result<App> prepare_app() {
  Result<fs::path> folder = data_folder();
  if (!folder) return fail("memory store: " + folder.error());
  Result<std::shared_ptr<store::MemoryStore>> memory = store::MemoryStore::open(*folder);
  if (!memory) return fail("memory store: " + memory.error());
  return App{std::move(*memory), std::make_shared<RecorderState>(), std::make_shared<AudioState>()};
}

}  // namespace tolvy
