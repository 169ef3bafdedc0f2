#include "platform/child_process.h"

#include <gtest/gtest.h>

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

Result<ChildRun> run_shell(const std::string& script, std::chrono::milliseconds limit,
                           size_t kept_bytes = 1000) {
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start("/bin/sh", {"-c", script});
  if (!child) return child.failure();
  return run_to_end(**child, limit, kept_bytes);
}

TEST(ChildRunTest, EndsWithTheChildsCodeAndOutput) {
  struct Case {
    std::string script;
    size_t kept_bytes;
    int64_t code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 1000, 3, "out\n", "err\n"},
      // More than a pipe holds is read to its end, and only the first bytes are kept.
      {"head -c 300000 /dev/zero | tr '\\000' a; exit 0", 5, 0, "aaaaa", ""},
      {"kill -TERM $$", 1000, 128 + 15, "", ""},
  };
  for (const Case& c : cases) {
    Result<ChildRun> run = run_shell(c.script, 30s, c.kept_bytes);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->code, c.code) << c.script;
    EXPECT_FALSE(run->killed) << c.script;
    EXPECT_FALSE(run->timed_out) << c.script;
    EXPECT_EQ(run->out, c.out) << c.script;
    EXPECT_EQ(run->err, c.err) << c.script;
  }
}

TEST(ChildRunTest, TheLimitEndsTheChild) {
  Result<ChildRun> run = run_shell("echo started; exec sleep 30", 1s);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->code, 128 + 9);
  EXPECT_EQ(run->out, "started\n");
}

TEST(ChildRunTest, OutputHeldOpenPastTheLimitEndsTheRun) {
  // The child ends at once; what it left behind keeps the output open.
  Result<ChildRun> run = run_shell("echo early; sleep 30 & exit 0", 1s);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->code, 0);
  EXPECT_FALSE(run->killed);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->out, "early\n");
}

}  // namespace
}  // namespace tolvy::platform
