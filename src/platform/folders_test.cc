#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"

namespace tolvy::platform {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(TempFolder, IsTheUsersOwnAndNeverANameAnotherUserCanTakeFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  tolvy::testing::TempFolder folder("tolvy-folders");
  const fs::path& dir = folder.path();
  tolvy::testing::ScopedEnv env;
  env.set("TMPDIR", dir.string());
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  // Another user's folder under the old, predictable name changes nothing.
  fs::path taken = dir / ("tolvy-" + std::to_string(getuid()));
  fs::create_directory(taken);
  ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);

  Result<fs::path> cached = temp_folder();
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_EQ(*cached, dir / "cache/Tolvy/tmp");
  EXPECT_EQ(mode_of(*cached), 0700u);

  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  Result<fs::path> fresh = temp_folder();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->parent_path(), dir);
  EXPECT_NE(*fresh, taken);
  EXPECT_EQ(mode_of(*fresh), 0700u);
  EXPECT_EQ(temp_folder().value(), *fresh) << "one folder for the whole run";

  // A folder in the user's cache that someone else owns is refused with what to do about it.
  env.set("XDG_CACHE_HOME", (dir / "other").string());
  fs::create_directories(dir / "other/Tolvy/tmp");
  ASSERT_EQ(chown((dir / "other/Tolvy/tmp").c_str(), 65534, 65534), 0);
  Result<fs::path> refused = temp_folder();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (dir / "other/Tolvy/tmp").string() +
                                 " belongs to another user or is not a folder: remove it, or set "
                                 "XDG_RUNTIME_DIR to a folder of your own that only you can open");
}

}  // namespace
}  // namespace tolvy::platform
