// The swap, on a copy of a program in a temporary folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "winupdate/test_support.h"
#include "winupdate/winupdate.h"

namespace tolvy::winupdate {
namespace {
using namespace testing;  // NOLINT

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    folder_ = dir_.path() / "app";
    fs::create_directories(folder_);
    program_ = folder_ / "Tolvy.exe";
    write_file(program_, "#!/bin/sh\necho old\n");
    fs::permissions(program_, fs::perms(0755));
    staged_ = *update_exe_path("app.tolvy.desktop");
  }

  // A staged program that, when started, notes whether the lock was released before it ran and
  // whether it got descriptor `fd` of this process.
  void stage_new_program(int fd = 99) {
    write_file(staged_, "#!/bin/sh\n[ -e " + quoted(dir_.path() / "released") + " ] && touch " +
                            quoted(dir_.path() / "saw-released") + "\n[ -e /proc/$$/fd/" +
                            std::to_string(fd) + " ] && touch " +
                            quoted(dir_.path() / "inherited") + "\necho new > " +
                            quoted(dir_.path() / "started") + "\n");
  }

  ApplyHooks recording_hooks() {
    ApplyHooks hooks;
    hooks.release_instance_lock = [this] {
      calls_.push_back("release");
      write_file(dir_.path() / "released", "");
    };
    hooks.retake_instance_lock = [this] { calls_.push_back("retake"); };
    hooks.request_exit = [this] { calls_.push_back("exit"); };
    return hooks;
  }

  bool wait_for(const fs::path& file) {
    return tolvy::testing::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(5));
  }

  TempFolder dir_;
  fs::path folder_, program_, staged_;
  std::vector<std::string> calls_;
};

TEST_F(Apply, WithoutAStagedUpdateChangesNothing) {
  fs::remove_all(staged_.parent_path());
  Result<void> result = win_update_apply("app.tolvy.desktop", program_, recording_hooks());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No downloaded update.");
  EXPECT_TRUE(fs::is_directory(staged_.parent_path())) << "the update folder is made on the way";
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(calls_.empty());
}

// A link planted in the staging folder's place is refused: its target is neither made private
// nor written, and nothing is staged or swapped in through it.
TEST_F(Apply, AStagingFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::remove_all(staged_.parent_path());
  fs::create_directory_symlink(elsewhere, staged_.parent_path());
  EXPECT_FALSE(stage_update("app.tolvy.desktop", "MZ program").ok());
  EXPECT_FALSE(win_update_apply("app.tolvy.desktop", program_, recording_hooks()).ok());
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Apply, SwapsStartsTheNewProgramAndAsksToEnd) {
  int open_file = ::open(program_.c_str(), O_RDONLY);  // without close-on-exec
  ASSERT_GE(open_file, 0);
  stage_new_program(open_file);
  const std::string staged_bytes = read_file(staged_);
  write_file(folder_ / "Tolvy.exe.old", "left by an earlier update");

  Result<void> result = win_update_apply("app.tolvy.desktop", program_, recording_hooks());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(calls_, (std::vector<std::string>{"release", "exit"}));
  EXPECT_EQ(read_file(program_), staged_bytes);
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(folder_ / "Tolvy.exe.old"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(staged_));
  ASSERT_TRUE(wait_for(dir_.path() / "started")) << "the swapped-in program runs";
  EXPECT_TRUE(fs::exists(dir_.path() / "saw-released")) << "it started after the lock was let go";
  EXPECT_FALSE(fs::exists(dir_.path() / "inherited")) << "it got none of this process's files";
  ::close(open_file);
}

TEST_F(Apply, AFolderThatCannotBeWrittenKeepsTheProgram) {
  stage_new_program();
  std::string answer;
  if (::geteuid() != 0) {
    fs::permissions(folder_, fs::perms(0555));
    Result<void> result = win_update_apply("app.tolvy.desktop", program_, recording_hooks());
    answer = result.ok() ? "ok" : result.error();
  } else {
    // Root writes anywhere: the apply runs in a child without root's rights.
    constexpr uid_t kNobody = 65534;
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(folder_, fs::perms(0555));
    run("chown -R " + std::to_string(kNobody) + " " + quoted(dir_.path() / "cache"));
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      Result<void> result = win_update_apply("app.tolvy.desktop", program_, ApplyHooks{});
      std::string text = result.ok() ? "ok" : result.error();
      (void)!::write(pipe_ends[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(answer, "Couldn't replace Tolvy in " + folder_.string() +
                        " (Permission denied (os error 13)). Move Tolvy.exe to a folder you can "
                        "write to, e.g. Documents.");
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(folder_ / "Tolvy.exe.old"));
  EXPECT_TRUE(fs::exists(staged_));
}

TEST_F(Apply, AFailedCopyPutsTheOldProgramBack) {
  // A staged "file" that cannot be read as one.
  fs::create_directory(staged_);
  Result<void> result = win_update_apply("app.tolvy.desktop", program_, recording_hooks());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Couldn't install the update (Is a directory (os error 21)).");
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho old\n");
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(folder_ / "Tolvy.exe.old"));
  EXPECT_TRUE(fs::exists(staged_));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Apply, AProgramThatCannotStartLeavesTheSwapAndKeepsRunning) {
  write_file(staged_, "no program at all");
  Result<void> result = win_update_apply("app.tolvy.desktop", program_, recording_hooks());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Exec format error (os error 8)");
  EXPECT_EQ(calls_, (std::vector<std::string>{"release", "retake"}));
  EXPECT_EQ(read_file(program_), "no program at all");
  EXPECT_EQ(read_file(folder_ / "Tolvy.exe.old"), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace tolvy::winupdate
