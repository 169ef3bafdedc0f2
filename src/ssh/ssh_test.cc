#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "ssh/internal/job.h"

namespace tolvy::ssh {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const Args kFixed = {"-o", "BatchMode=yes",
                     "-o", "ConnectTimeout=10",
                     "-o", "StrictHostKeyChecking=accept-new",
                     "-o", "ServerAliveInterval=15"};

Args with_fixed(Args rest) {
  Args out = kFixed;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(SshCheckTest, HostsAndUsers) {
  for (const char* ok : {"[fe80::1]", "my-host.example_1", "10.0.0.1", "root", "a", "host:22"}) {
    EXPECT_TRUE(valid_host_or_user(ok)) << ok;
  }
  for (const char* bad : {"", "-oProxyCommand=x", "-", "a b", "a@b", "a;b", "h\xC3\xB8st", "a\tb",
                          "a/b", "a$b", "a\nb", "'a'"}) {
    EXPECT_FALSE(valid_host_or_user(bad)) << bad;
  }
}

TEST(SshCheckTest, ArgumentsForTargets) {
  const fs::path profile = "/home/u";
  struct Case {
    Target target;
    std::string command;
    Args args;
  };
  const Case cases[] = {
      {{"h", "u", std::nullopt, std::nullopt},
       "ls -la",
       with_fixed({"-p", "22", "u@h", "--", "ls -la"})},
      {{"h", "u", 0, ""}, "", with_fixed({"-p", "0", "u@h", "--", ""})},
      {{"h", "u", 2222, "  \t"}, "x", with_fixed({"-p", "2222", "u@h", "--", "x"})},
      {{"[::1]", "u", 65535, "~/.ssh/id_ed25519"},
       "echo \"$HOME\"; rm -rf /tmp/x",
       with_fixed({"-p", "65535", "-i", "/home/u/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes",
                   "u@[::1]", "--", "echo \"$HOME\"; rm -rf /tmp/x"})},
      {{"h", "u", std::nullopt, " ~/.ssh/key"},
       "-x",
       with_fixed(
           {"-p", "22", "-i", " ~/.ssh/key", "-o", "IdentitiesOnly=yes", "u@h", "--", "-x"})},
      {{"h", "u", std::nullopt, "/keys/a key"},
       "c",
       with_fixed({"-p", "22", "-i", "/keys/a key", "-o", "IdentitiesOnly=yes", "u@h", "--", "c"})},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_arguments(c.target, c.command, profile), c.args);
  // Without a profile folder "~/" stays as given.
  Args args = ssh_arguments({"h", "u", std::nullopt, "~/k"}, "c", std::nullopt);
  EXPECT_EQ(args[11], "~/k");
}

TEST(SshCheckTest, TimeLimitIsClamped) {
  using std::chrono::seconds;
  EXPECT_EQ(ssh_time_limit(std::nullopt), seconds(120));
  for (uint64_t t : {0ull, 1ull, 5ull}) EXPECT_EQ(ssh_time_limit(t), seconds(5)) << t;
  EXPECT_EQ(ssh_time_limit(60), seconds(60));
  for (uint64_t t : {900ull, 100000ull, 18446744073709551615ull}) {
    EXPECT_EQ(ssh_time_limit(t), seconds(900)) << t;
  }
}

TEST(SshCheckTest, OutputIsCutOnACharacterBoundary) {
  const std::string marker = "\n\xE2\x80\xA6 (output cut)";
  EXPECT_EQ(marker.size(), 17u);
  struct Case {
    std::string text, kept;
    bool cut;
  };
  const Case cases[] = {
      {std::string(200000, 'a'), std::string(200000, 'a'), false},
      {std::string(300000, 'a'), std::string(200000, 'a'), true},
      {std::string(199999, 'a') + "\xE2\x82\xAC", std::string(199999, 'a'), true},  // 3-byte €
      {std::string(199998, 'a') + "\xE2\x82\xAC", std::string(199998, 'a'), true},
      {std::string(199997, 'a') + "\xE2\x82\xAC" + "b", std::string(199997, 'a') + "\xE2\x82\xAC",
       true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    std::string out = cap_output(c.text);
    EXPECT_EQ(out, c.cut ? c.kept + marker : c.kept) << c.text.size();
  }
}

TEST(SshCheckTest, ResultKeysInOrder) {
  EXPECT_EQ(ssh_result_json({-1073741819, "o", "e", false}).dump(),
            R"({"code":-1073741819,"stdout":"o","stderr":"e","timed_out":false})");
  EXPECT_EQ(ssh_result_json({std::nullopt, "", "", true}).dump(),
            R"({"code":null,"stdout":"","stderr":"","timed_out":true})");
}

class SshProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("PATH", folder_.string()); }

  // A stand-in client that leaves a mark and prints its arguments, one a line.
  void install_fake_ssh() {
    fs::path script = folder_ / "ssh";
    std::ofstream(script) << "#!/bin/sh\ntouch " << (folder_ / "ran").string()
                          << "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\nexit 7\n";
    chmod(script.c_str(), 0755);
  }

  tolvy::testing::TempFolder temp_{"tolvy-ssh"};
  const fs::path folder_ = temp_.path();
  tolvy::testing::ScopedEnv env_;
};

TEST_F(SshProgramTest, OutputOfHelpersThatOutliveTheClientIsWaitedForUpToTheLimit) {
  // The client ends at once; a helper it leaves behind writes later, or holds the pipes on. The
  // helpers are orphans that come to this process, which tells how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fs::path script = folder_ / "ssh";
  std::ofstream(script)
      << "#!/bin/sh\nPATH=/usr/bin:/bin\necho early\n(sleep \"$HELPER_DELAY\"; echo late) &\n"
      << "echo $! > " << (folder_ / "helper.pid").string() << "\nexit 0\n";
  chmod(script.c_str(), 0755);

  env_.set("HELPER_DELAY", "3");
  Result<SshResult> late = run_ssh_task({"h", "u"}, "true", 5);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late->code, 0);
  EXPECT_EQ(late->out, "early\nlate\n");
  EXPECT_FALSE(late->timed_out);

  env_.set("HELPER_DELAY", "60");
  Result<SshResult> held = run_ssh_task({"h", "u"}, "true", 5);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held->code, 0);
  EXPECT_EQ(held->out, "early\n");
  EXPECT_TRUE(held->timed_out);
  pid_t helper = 0;
  std::ifstream(folder_ / "helper.pid") >> helper;
  ASSERT_GT(helper, 0);
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(helper, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the helper outlived the time limit";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SshProgramTest, MissingClientIsReported) {
  Result<SshResult> result = run_ssh_task({"h", "u"}, "true", 5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Couldn't start ssh (program not found). Is the OpenSSH client installed?");
}

TEST_F(SshProgramTest, RefusedTargetStartsNothing) {
  install_fake_ssh();
  for (Target target : {Target{"-oProxyCommand=touch x", "u"}, Target{"h", "-l"}, Target{"h", ""},
                        Target{"h h", "u"}}) {
    Result<SshResult> result = run_ssh_task(target, "true", 5);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Invalid host or user.");
  }
  EXPECT_FALSE(fs::exists(folder_ / "ran"));
}

TEST_F(SshProgramTest, ANulInTheCommandOrKeyPathStartsNothing) {
  install_fake_ssh();
  const std::string cut("echo one\0; touch x", 19);
  Result<SshResult> command = run_ssh_task({"h", "u"}, cut, 5);
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error(), "The command holds a NUL character; nothing was run.");
  Result<SshResult> key =
      run_ssh_task({"h", "u", std::nullopt, std::string("~/.ssh/id\0x", 11)}, "true", 5);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "The key file's path holds a NUL character; nothing was run.");
  EXPECT_FALSE(fs::exists(folder_ / "ran"));
}

TEST_F(SshProgramTest, EachArgumentReachesTheClientWhole) {
  install_fake_ssh();
  Result<SshResult> result = run_ssh_task({"h", "u", 2200}, "a b; c | d \"e\"", std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, 7);
  EXPECT_FALSE(result->timed_out);
  std::string expected;
  for (const std::string& a : ssh_arguments({"h", "u", 2200}, "a b; c | d \"e\"", std::nullopt)) {
    expected += a + "\n";
  }
  EXPECT_EQ(result->out, expected);
}

}  // namespace
}  // namespace tolvy::ssh
