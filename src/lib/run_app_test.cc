// Start-up as the program runs it, in child processes: failures end with status 101.
#include "lib/run_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "lib/app_main.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_DATA_HOME", root_.string()); }
  testing::TempFolder folder_;
  const fs::path root_ = folder_.path();
  testing::ScopedEnv env_;
};

TEST_F(StartupTest, FirstAndLaterStartsPrepareThePrivateDataFolder) {
  env_.set("XDG_DATA_HOME", (root_ / "deep" / "share").string());
  for (int start = 0; start < 2; ++start) {
    Result<App> app = prepare_app();
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(app->memory->data_folder(), root_ / "deep" / "share" / "Tolvy");
    EXPECT_EQ(app->recorder->excluded.get(),
              (std::vector<std::string>{"1Password", "Bitwarden", "Keychain Access", "Passwords"}));
    EXPECT_EQ(app->recorder->interval.get(), 8.0);
    EXPECT_TRUE(app->recorder->running);
    EXPECT_EQ(*app->audio->mode.lock(), AudioMode::kOff);
  }
  struct stat info {};
  ASSERT_EQ(stat((root_ / "deep" / "share" / "Tolvy").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(root_ / "deep" / "share" / "Tolvy" / "memory.sqlite"));
}

TEST_F(StartupTest, FallsBackToThePrivateTemporaryFolder) {
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  env_.set("TMPDIR", root_.string());
  Result<fs::path> folder = data_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  // A folder of an unguessable name of the user's own, under the temporary folder.
  EXPECT_EQ(folder->filename(), "Tolvy");
  EXPECT_EQ(folder->parent_path().parent_path(), root_);
  EXPECT_TRUE(folder->parent_path().filename().string().starts_with("tolvy-"));
  EXPECT_NE(folder->parent_path().filename(), "tolvy-" + std::to_string(getuid()));
}

TEST_F(StartupTest, AFolderSomeoneMadeUnderAPredictableNameIsNeverUsed) {
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  env_.set("TMPDIR", root_.string());
  fs::path planted = root_ / ("tolvy-" + std::to_string(getuid()));
  fs::create_directory_symlink(root_, planted);
  Result<fs::path> folder = data_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_NE(folder->parent_path(), planted);
  EXPECT_FALSE(fs::exists(root_ / "Tolvy")) << "nothing was made through the planted link";
}

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, AFileInPlaceOfTheDataFolderIsFatal) {
  std::ofstream(root_ / "Tolvy") << "in the way";
  EXPECT_EXIT(run_app(), ::testing::ExitedWithCode(101), "^memory store: .*\\(os error [0-9]+\\)");
}

TEST_F(StartupDeathTest, AFileThatIsNotADatabaseIsFatal) {
  fs::create_directory(root_ / "Tolvy");
  std::ofstream(root_ / "Tolvy" / "memory.sqlite") << std::string(4096, 'x');
  EXPECT_EXIT(run_app(), ::testing::ExitedWithCode(101), "^memory store: file is not a database");
}

}  // namespace
}  // namespace tolvy
