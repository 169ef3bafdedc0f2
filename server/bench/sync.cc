// Screen memory from one computer to another through a real tolvy-server on loopback: 100,000
// frames go up in requests of 200 (as the page sends them) and come down in pages of 500 (as the
// page pulls them), on SQLite. Prints frames per second each way and the server's CPU time and
// memory during each. The goal is both ways in under 60 seconds.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "server/testing/api_client.h"
#include "server/testing/raw_socket.h"

extern char** environ;

namespace {

using namespace tolvy;
using namespace tolvy::server;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100000;
constexpr int kUpload = 200;
constexpr int kPage = 500;

// The server's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/{pid}/status such as "VmHWM", in MB.
double memory_mb(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

Json frame(int i) {
  std::string text = "Invoice " + std::to_string(i) + " from the supplier, due on the 3rd. ";
  while (text.size() < 900) text += "Line " + std::to_string(text.size()) + " of the screen. ";
  return {{"key", "desk:" + std::to_string(i)},
          {"id", i},
          {"ts", 1700000000.0 + i},
          {"lastSeen", 1700000000.0 + i},
          {"app", "Mail"},
          {"title", "Inbox (" + std::to_string(i % 97) + ")"},
          {"text", text}};
}

void report(const char* what, int frames, double seconds, double cpu, pid_t pid) {
  std::printf(
      "%-5s %7d frames in %6.2f s: %8.0f frames/s; server CPU %6.2f s (%3.0f%% of one "
      "core), resident %6.1f MB, peak %6.1f MB\n",
      what, frames, seconds, frames / seconds, cpu, 100 * cpu / seconds, memory_mb(pid, "VmRSS"),
      memory_mb(pid, "VmHWM"));
}

}  // namespace

int main() {
  tolvy::testing::TempFolder folder("tolvy-sync-bench");
  const int port = server::testing::free_port();
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "TOLVY_SERVER_ADDRESS=127.0.0.1",
      "TOLVY_SERVER_PORT=" + std::to_string(port),
      "TOLVY_SERVER_SQLITE_PATH=" + (folder / "server.sqlite").string(),
      "TOLVY_SERVER_PASSWORD_COST=minimal",
  };
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = TOLVY_SERVER_BINARY;
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  auto stop = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  };

  server::testing::ApiClient desk("http://127.0.0.1:" + std::to_string(port));
  for (int tries = 0; desk.get("/v1/config").status != 200; ++tries) {
    if (tries > 200) {
      std::fprintf(stderr, "tolvy-server did not start\n");
      stop();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server::testing::Answer made = desk.post(
      "/v1/auth/register",
      {{"email", "bench@example.com"}, {"password", "a password"}, {"acceptTerms", true}});
  desk.token = made.json.value("token", "");
  server::testing::ApiClient laptop = desk;

  std::printf("sync bench: %d frames of about 1 KB, SQLite, one computer to another\n", kFrames);
  double cpu = cpu_seconds(pid);
  auto start = Clock::now();
  for (int first = 0; first < kFrames; first += kUpload) {
    Json items = Json::array();
    for (int i = first; i < first + kUpload && i < kFrames; ++i) items.push_back(frame(i));
    server::testing::Answer sent = desk.post("/v1/sync/memory", {{"items", std::move(items)}});
    if (sent.status != 200) {
      std::fprintf(stderr, "upload failed: %d %s\n", sent.status, sent.body.c_str());
      stop();
      return 1;
    }
  }
  double up = std::chrono::duration<double>(Clock::now() - start).count();
  double up_cpu = cpu_seconds(pid) - cpu;
  report("up", kFrames, up, up_cpu, pid);

  cpu = cpu_seconds(pid);
  start = Clock::now();
  int received = 0;
  std::string after = "0";
  for (bool more = true; more;) {
    server::testing::Answer page =
        laptop.get("/v1/sync/memory?after=" + after + "&limit=" + std::to_string(kPage));
    if (page.status != 200) {
      std::fprintf(stderr, "download failed: %d %s\n", page.status, page.body.c_str());
      stop();
      return 1;
    }
    received += static_cast<int>(page.json["items"].size());
    after = std::to_string(page.json["next"].get<int64_t>());
    more = page.json["more"].get<bool>();
  }
  double down = std::chrono::duration<double>(Clock::now() - start).count();
  double down_cpu = cpu_seconds(pid) - cpu;
  report("down", received, down, down_cpu, pid);
  server::testing::Answer usage = laptop.get("/v1/sync/usage");
  std::printf("both ways %.2f s (goal: under 60 s); stored %s\n", up + down, usage.body.c_str());
  stop();
  return received == kFrames ? 0 : 1;
}
