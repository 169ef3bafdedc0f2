#include "server/testing/pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "server/storage/database.h"

namespace tolvy::server::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

// Runs a program (no shell) as `uid`/`gid` when they are set, with its output to `log`.
Result<void> run(const std::vector<std::string>& args, uid_t uid, gid_t gid, const fs::path& log) {
  pid_t child = fork();
  if (child < 0) return fail("fork failed");
  if (child == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (uid != 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(args[0] + " failed; see " + log.string());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<PgCluster>> PgCluster::start() {
  if (!fs::exists(std::string(kBin) + "initdb")) {
    return fail(std::string("PostgreSQL 15 is not installed (scripts/setup.sh installs it)"));
  }
  std::unique_ptr<PgCluster> cluster(new PgCluster());
  cluster->folder_ = std::make_unique<tolvy::testing::TempFolder>("tolvy-pg");
  const fs::path& folder = cluster->folder_->path();
  std::mt19937 random(std::random_device{}());
  cluster->port_ = 20000 + static_cast<int>(random() % 40000);

  uid_t uid = 0;
  gid_t gid = 0;
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return fail(std::string("no user nobody to run PostgreSQL as"));
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    if (chown(folder.c_str(), uid, gid) != 0) return fail(std::string("chown failed"));
  }
  fs::path data = folder / "data";
  fs::path log = folder / "log";
  if (int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0600); fd >= 0) {
    close(fd);
    if (uid != 0 && chown(log.c_str(), uid, gid) != 0) return fail(std::string("chown failed"));
  }
  Result<void> made = run({std::string(kBin) + "initdb", "-D", data.string(), "-U", "tolvy", "-A",
                           "trust", "-E", "UTF8", "--no-locale", "--no-sync"},
                          uid, gid, log);
  if (!made) return made.failure();
  std::string options = "-k " + folder.string() + " -p " + std::to_string(cluster->port_) +
                        " -h '' -F -c max_connections=200";
  Result<void> started = run({std::string(kBin) + "pg_ctl", "-D", data.string(), "-o", options,
                              "-l", log.string(), "-w", "-t", "60", "start"},
                             uid, gid, log);
  if (!started) return started.failure();
  std::ifstream pid_file(data / "postmaster.pid");
  pid_file >> cluster->pid_;
  if (cluster->pid_ <= 0) return fail(std::string("PostgreSQL started without a pid file"));
  return cluster;
}

PgCluster::~PgCluster() {
  if (pid_ > 0 && kill(pid_, SIGINT) == 0) {
    // Fast shutdown; the postmaster is not our child, so watch for it to go.
    for (int i = 0; i < 200 && kill(pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (kill(pid_, 0) == 0) kill(pid_, SIGKILL);
  }
}

std::string PgCluster::url(const std::string& schema) const {
  std::string url = "postgresql:///postgres?host=" + folder_->path().string() +
                    "&port=" + std::to_string(port_) + "&user=tolvy";
  if (!schema.empty()) url += "&options=-csearch_path%3D" + schema;
  return url;
}

Result<void> PgCluster::create_schema(const std::string& schema) const {
  auto db = open_postgres(url(), 1);
  if (!db) return db.failure();
  Result<SqlResult> made = (*db)->run("CREATE SCHEMA IF NOT EXISTS " + schema);
  if (!made) return made.failure();
  return {};
}

Result<PgCluster*> shared_cluster() {
  static Result<std::unique_ptr<PgCluster>> cluster = PgCluster::start();
  if (!cluster) return cluster.failure();
  return cluster->get();
}

}  // namespace tolvy::server::testing
