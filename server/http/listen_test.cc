// The program itself with no settings, its graceful stop, and TLS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/testing/temp_folder.h"
#include "server/testing/api_client.h"
#include "server/testing/raw_socket.h"

namespace tolvy::server {
namespace {
namespace fs = std::filesystem;

using tolvy::testing::TempFolder;

// The server program with only a private data folder, any free port (unless `port` names one)
// and cheap hashing. `wait_for_start`: read its first line before going on.
struct Program {
  explicit Program(const fs::path& data, const std::string& port = "0",
                   bool wait_for_start = true) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 2);
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      setenv("TOLVY_SERVER_PORT", port.c_str(), 1);
      setenv("TOLVY_SERVER_PASSWORD_COST", "minimal", 1);
      execl(TOLVY_SERVER_BINARY, TOLVY_SERVER_BINARY, nullptr);
      _exit(127);
    }
    close(out[1]);
    log = fdopen(out[0], "r");
    char line[1024] = {};
    if (wait_for_start && fgets(line, sizeof line, log) != nullptr) first_line = line;
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (log != nullptr) fclose(log);
  }
  // SIGTERM, then the exit status (128 + the signal when one ended it); -1 when it has not
  // ended within 10 s.
  int stop() {
    kill(pid, SIGTERM);
    return exit_status();
  }
  int exit_status() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
  // The rest of what it wrote, once it has ended.
  std::string rest_of_log() {
    std::string all;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof chunk, log)) all.append(chunk, got);
    return all;
  }
  int port() const {
    std::string url = base();
    return url.empty() ? 0 : std::stoi(url.substr(url.rfind(':') + 1));
  }
  std::string base() const {
    std::smatch match;
    std::regex_search(first_line, match,
                      std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
    return match.size() > 1 ? match[1].str() : "";
  }

  pid_t pid = 0;
  FILE* log = nullptr;
  std::string first_line;
};

TEST(Program, RunsWithNoSettingsAndKeepsItsDataAcrossAStop) {
  TempFolder data;
  {
    Program program(data.path());
    ASSERT_FALSE(program.base().empty()) << program.first_line;
    EXPECT_NE(program.first_line.find((data.path() / "tolvy-server" / "server.sqlite").string()),
              std::string::npos)
        << program.first_line;
    testing::ApiClient c(program.base());
    testing::Answer made =
        c.post("/v1/auth/register",
               {{"email", "ada@example.com"}, {"password", "12345678"}, {"acceptTerms", true}});
    EXPECT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(program.stop(), 0);
  }
  EXPECT_EQ(fs::status(data.path() / "tolvy-server").permissions() & fs::perms::others_all,
            fs::perms::none);
  Program again(data.path());
  testing::ApiClient c(again.base());
  EXPECT_EQ(
      c.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "12345678"}}).status,
      200);
  EXPECT_EQ(again.stop(), 0);
}

TEST(Program, StopsOnASignalAtAnyMomentAndNeverSharesItsPort) {
  TempFolder data;
  // During start-up: whether the signal finds it still starting or already listening, it ends.
  Program starting(data.path(), "0", false);
  usleep(20000);
  EXPECT_NE(starting.stop(), -1);

  Program first(data.path());
  ASSERT_NE(first.port(), 0) << first.first_line;
  Program second(data.path(), std::to_string(first.port()), false);
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(second.rest_of_log().find("cannot listen"), std::string::npos);

  // A client dripping its request, and a path with line breaks that must not forge log lines.
  testing::RawSocket dripping(first.port());
  dripping.send("POST /v1/auth/login HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{");
  testing::RawSocket forging(first.port());
  forging.send("GET /v1/x%0d%0aforged HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testing::status_of(forging.receive(5000).value_or("")), 404);
  EXPECT_EQ(first.stop(), 0);
  std::string log = first.rest_of_log();
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  EXPECT_NE(log.find("/v1/x%0d%0aforged"), std::string::npos) << log;  // the path as sent
}

// The program run once with `args` (and `env` before it), its output and exit status.
int run_once(const fs::path& data, const std::string& env, const std::string& args,
             std::string* output) {
  std::string command = "XDG_DATA_HOME='" + data.string() + "' " + env + " " + TOLVY_SERVER_BINARY +
                        " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char chunk[4096];
  output->clear();
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) output->append(chunk, got);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, TheOperatorGivesTheAdministratorRole) {
  TempFolder data;
  std::string output;
  {
    Program program(data.path());
    testing::ApiClient c(program.base());
    ASSERT_EQ(
        c.post("/v1/auth/register",
               {{"email", "boss@example.com"}, {"password", "12345678"}, {"acceptTerms", true}})
            .json["user"]["role"],
        "user");
    EXPECT_EQ(program.stop(), 0);
  }
  EXPECT_EQ(run_once(data.path(), "", "make-admin nobody@example.com", &output), 1);
  EXPECT_NE(output.find("sign up with it first"), std::string::npos) << output;
  EXPECT_EQ(run_once(data.path(), "", "make-admin Boss@Example.com", &output), 0) << output;
  // The old setting grants nothing any more, and says so instead of being ignored.
  EXPECT_EQ(run_once(data.path(), "TOLVY_SERVER_ADMIN_EMAIL=x@example.com", "", &output), 2);
  EXPECT_NE(output.find("make-admin"), std::string::npos) << output;

  Program again(data.path());
  testing::Answer login =
      testing::ApiClient(again.base())
          .post("/v1/auth/login", {{"email", "boss@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(login.json["user"]["role"], "admin") << login.body;
  EXPECT_EQ(again.stop(), 0);
}

TEST(Listener, ServesTlsWithTheConfiguredCertificate) {
  TempFolder folder;
  fs::path cert = folder.path() / "cert.pem", key = folder.path() / "key.pem";
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Settings settings;
  settings.password_cost = PasswordCost::kMinimal;
  settings.tls_cert = cert.string();
  settings.tls_key = key.string();
  auto server = testing::TestServer::start(Database::Engine::kSqlite, settings);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ((*server)->base().rfind("https://", 0), 0u);

  httplib::Client tls((*server)->base());
  tls.set_ca_cert_path(cert.string());
  tls.enable_server_certificate_verification(true);
  auto answer = tls.Get("/v1/auth/providers");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);

  std::string plain = (*server)->base().replace(0, 5, "http");
  EXPECT_FALSE(httplib::Client(plain).Get("/v1/auth/providers"));

  settings.tls_key = (folder.path() / "missing.pem").string();
  EXPECT_FALSE(testing::TestServer::start(Database::Engine::kSqlite, settings).ok());
}

}  // namespace
}  // namespace tolvy::server
