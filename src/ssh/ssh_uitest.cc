// The runner against a real OpenSSH server on a private loopback port, with a throw-away host
// key and user key.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "platform/testing/loopback.h"
#include "ssh/internal/job.h"

namespace tolvy::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int run(const std::string& command) { return std::system(command.c_str()); }

// A process that has ended but whose parent has not collected it yet counts as gone.
bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state != "Z";
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

class SshServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<tolvy::testing::TempFolder>("tolvy-sshd");
    dir_ = folder_->path();
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()), 0);
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "user_key").string()), 0);
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "other_key").string()), 0);
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    user_ = getpwuid(getuid())->pw_name;
    port_ = tolvy::testing::free_loopback_port();
    std::ofstream(dir_ / "sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\nPidFile "
        << (dir_ / "sshd.pid").string()
        << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nLogLevel ERROR\n"
           // Bash run by the server reads the user's ~/.bashrc unless it is a nested shell; the
           // user's own start-up (which may print, prompt or wait on a lock) is not under test.
           "SetEnv SHLVL=1\n";
    // The server checks for its privilege-separation folder when it runs as root.
    if (getuid() == 0) fs::create_directories("/run/sshd");

    server_ = fork();
    if (server_ == 0) {
      std::string config = (dir_ / "sshd_config").string();
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_TRUE(
        tolvy::testing::wait_until([] { return tolvy::testing::accepts_connections(port_); }, 5s))
        << "sshd did not start";

    // The client on the PATH: the system's, kept away from the user's own known hosts and
    // configuration. A second folder holds one that leaves a sleeper holding its pipes.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "bin-sleeper");
    std::string client =
        "exec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=" + (dir_ / "known_hosts").string() +
        " -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR \"$@\"\n";
    write_script(dir_ / "bin" / "ssh", "#!/bin/sh\n" + client);
    write_script(dir_ / "bin-sleeper" / "ssh", "#!/bin/sh\nsleep 60 &\necho $! > " +
                                                   (dir_ / "sleeper.pid").string() + "\n" + client);
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    folder_.reset();
  }

  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    use_client("bin");
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void use_client(const char* folder) {
    setenv("PATH", ((dir_ / folder).string() + ":/usr/bin:/bin").c_str(), 1);
  }

  Target target(const char* key = "user_key") {
    return {"127.0.0.1", user_, port_, (dir_ / key).string()};
  }

  SshResult run_ok(const std::string& command, std::optional<uint64_t> timeout = 30) {
    Result<SshResult> result = run_ssh_task(target(), command, timeout);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : SshResult{};
  }

  static inline std::unique_ptr<tolvy::testing::TempFolder> folder_;
  static inline fs::path dir_;
  static inline std::string user_;
  static inline uint16_t port_ = 0;
  static inline pid_t server_ = -1;
  std::string saved_path_;
};

TEST_F(SshServerTest, ExitCodeAndBothOutputs) {
  SshResult result = run_ok("echo out; echo err >&2; exit 3");
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_FALSE(result.timed_out);

  result = run_ok("printf 'a\\377b'");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(SshServerTest, LongOutputIsDrainedAndCut) {
  struct Case {
    std::string command;
    std::string out;
  };
  const std::string marker(kCutMarker);
  const Case cases[] = {
      {"head -c 300000 /dev/zero | tr '\\000' a", std::string(200000, 'a') + marker},
      {"head -c 200000 /dev/zero | tr '\\000' a", std::string(200000, 'a')},
      {"head -c 199999 /dev/zero | tr '\\000' a; printf '\\342\\202\\254'",
       std::string(199999, 'a') + marker},
      // Much more than a pipe holds: the client never blocks on a full pipe.
      {"head -c 5000000 /dev/zero | tr '\\000' a", std::string(200000, 'a') + marker},
  };
  for (const Case& c : cases) {
    SshResult result = run_ok(c.command);
    EXPECT_EQ(result.code, 0) << c.command;
    EXPECT_EQ(result.out.size(), c.out.size()) << c.command;
    EXPECT_EQ(result.out, c.out) << c.command;
  }
}

TEST_F(SshServerTest, RefusedKeyResolvesWithTheClientsOwnCode) {
  Result<SshResult> result = run_ssh_task(target("other_key"), "true", 30);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, 255);
  EXPECT_NE(result->err.find("Permission denied"), std::string::npos) << result->err;
  EXPECT_FALSE(result->timed_out);
}

TEST_F(SshServerTest, TimeLimitEndsTheClientAndItsHelpers) {
  use_client("bin-sleeper");
  auto start = std::chrono::steady_clock::now();
  SshResult result = run_ok("echo started; sleep 30", 1);  // clamped to 5 seconds
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.code, 1);
  // A loaded machine may not have finished connecting within the limit.
  EXPECT_TRUE(result.out == "started\n" || result.out.empty()) << result.out;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 12s);  // the sleeper holding the pipes (60 s) did not hold the answer
  pid_t sleeper = 0;
  std::ifstream(dir_ / "sleeper.pid") >> sleeper;
  ASSERT_GT(sleeper, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(sleeper)) << "the client's helper outlived the time limit";
}

}  // namespace
}  // namespace tolvy::ssh
