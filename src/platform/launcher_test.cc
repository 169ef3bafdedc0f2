// Opening items through GIO with a private set of desktop entries, MIME defaults and programs,
// each of which writes a mark when it runs.
#include "platform/launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"

namespace tolvy::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<tolvy::testing::TempFolder>("tolvy-launch");
    dir_ = folder_->path();
    fs::path mark = dir_ / "mark.sh";
    write_file(mark,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                   (dir_ / "marks").string() + "\n",
               true);
    write_file(dir_ / "data/applications/tolvy-marker.desktop",
               "[Desktop Entry]\nType=Application\nName=Tolvy Marker App\nExec=" + mark.string() +
                   " app\n");
    write_file(dir_ / "data/applications/tolvy-uri.desktop",
               "[Desktop Entry]\nType=Application\nName=Tolvy Opener\nNoDisplay=true\n"
               "MimeType=x-scheme-handler/tolvytest;text/plain;\nExec=" +
                   mark.string() + " uri %u\n");
    write_file(dir_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/tolvytest=tolvy-uri.desktop\n"
               "text/plain=tolvy-uri.desktop\n");
    write_file(dir_ / "bin/tolvy-path-prog", "#!/bin/sh\nexec " + mark.string() + " path\n", true);
    // An entry whose command line starts with a program that is also started by its own name.
    write_file(dir_ / "bin/tolvy-wrapper",
               "#!/bin/sh\nexec " + mark.string() + " \"${1:-direct}\"\n", true);
    write_file(dir_ / "data/applications/tolvy-wrapped.desktop",
               "[Desktop Entry]\nType=Application\nName=Tolvy Wrapped\nExec=" +
                   (dir_ / "bin/tolvy-wrapper").string() + " wrapped\n");
    write_file(dir_ / "bin/a;touch pwned", "#!/bin/sh\nexec " + mark.string() + " literal\n", true);
    write_file(dir_ / "note.txt", "a note\n");
    fs::create_directories(dir_ / "empty");

    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "empty").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "empty").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // No desktop session: GIO must not start a bus of its own to announce a launch.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
    fs::current_path(dir_);
  }
  static void TearDownTestSuite() {
    fs::current_path("/");
    folder_.reset();
  }

  void SetUp() override { fs::remove(dir_ / "marks"); }

  // The lines the started programs wrote, once `count` have come (or after a while).
  static std::vector<std::string> marks(size_t count) {
    std::vector<std::string> lines;
    tolvy::testing::wait_until(
        [&] {
          lines.clear();
          std::ifstream in(dir_ / "marks");
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        5s);
    return lines;
  }

  static inline std::unique_ptr<tolvy::testing::TempFolder> folder_;
  static inline fs::path dir_;
  std::unique_ptr<Launcher> launcher_ = Launcher::create();
};

TEST_F(LauncherTest, OpensApplicationsByIdOrNameElseAProgram) {
  struct Case {
    std::string name;
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      {"tolvy-marker", {"app"}},
      {"TOLVY MARKER APP", {"app"}},
      {"tolvy-path-prog", {"path"}},
      // The program of that name, not an entry whose command line happens to start with it.
      {"tolvy-wrapper", {"direct"}},
      {"tolvy wrapped", {"wrapped"}},
      {"a;touch pwned", {"literal"}},  // one program of that whole name; nothing else runs
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "marks");
    Result<LaunchResult> result = launcher_->open(c.name);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, LaunchResult::kStarted) << c.name;
    EXPECT_EQ(marks(c.marks.size()), c.marks) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(LauncherTest, OpensAddressesAndFilesWithTheirDefaultPrograms) {
  Result<LaunchResult> result = launcher_->open("tolvytest:hello?a=1&b=2");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, LaunchResult::kStarted);
  EXPECT_EQ(marks(2), (std::vector<std::string>{"uri", "tolvytest:hello?a=1&b=2"}));

  fs::remove(dir_ / "marks");
  for (std::string path : {(dir_ / "note.txt").string(), std::string("~/note.txt")}) {
    fs::remove(dir_ / "marks");
    result = launcher_->open(path);
    ASSERT_TRUE(result.ok()) << result.error();
    // GIO hands a local file to the program as its path.
    EXPECT_EQ(marks(2), (std::vector<std::string>{"uri", (dir_ / "note.txt").string()}));
  }
}

TEST_F(LauncherTest, UnknownItemsAreNotFound) {
  for (const char* name : {"no-such-app-xyz", "/no/such/file", "~/missing.txt", "nosuchscheme:x",
                           "", "mark", "tolvy"}) {
    Result<LaunchResult> result = launcher_->open(name);
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    EXPECT_EQ(*result, LaunchResult::kNotFound) << name;
  }
}

}  // namespace
}  // namespace tolvy::platform
