// Load on loopback: "v1/me" for 10,000 users at a fixed 500 requests per second, then as fast as
// a few clients can go, on SQLite and on PostgreSQL. Then an attack beside a normal client:
// 500 connections dripping a byte a second, 200 sign-ups at once at the default password cost,
// 4 chunked bodies of 400 MB, 10,000 idle kept-alive connections, with resident memory
// throughout; then a signed-in account's attack (see hostile()). Prints the figures; bounded in
// requests and time, it stops by itself.
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/bench/bench_users.h"
#include "server/testing/api_client.h"
#include "server/testing/fake_upstream.h"
#include "server/testing/raw_socket.h"

extern char** environ;

namespace {

using namespace tolvy;
using namespace tolvy::server;
using Clock = std::chrono::steady_clock;
using bench::bench_token;

constexpr int kUsers = 10000;

struct Run {
  double seconds = 0;
  size_t requests = 0;
  size_t failures = 0;
  std::vector<double> latencies_ms;
};

// `clients` threads, each with one kept-alive connection, send `per_client` requests; with a
// rate, each waits for its turn on a fixed schedule (so a slow answer does not slow the offered
// load), without one each sends the next as soon as the last is answered.
Run load(const std::string& base, int clients, int per_client, double rate) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client(base);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < per_client; ++i) {
        if (rate > 0) {
          auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((i * clients + t) / rate));
          std::this_thread::sleep_until(due);
        }
        int user = 1 + (t * per_client + i) % kUsers;
        httplib::Headers headers{{"Authorization", "Bearer " + bench_token(user)},
                                 {"Accept-Language", "en"}};
        Clock::time_point sent = Clock::now();
        auto answer = client.Get("/v1/me", headers);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (!answer || answer->status != 200) ++failures;
        latencies[t].push_back(ms);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& own : latencies)
    run.latencies_ms.insert(run.latencies_ms.end(), own.begin(), own.end());
  run.requests = run.latencies_ms.size();
  run.failures = failures;
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  return run;
}

double percentile(const Run& run, double p) {
  if (run.latencies_ms.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(run.latencies_ms.size() - 1));
  return run.latencies_ms[at];
}

void print(const char* engine, const char* kind, const Run& run) {
  std::printf(
      "%-10s %-22s %6zu requests  %7.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms"
      "  failed %zu\n",
      engine, kind, run.requests, static_cast<double>(run.requests) / run.seconds,
      percentile(run, 0.50), percentile(run, 0.99),
      run.latencies_ms.empty() ? 0 : run.latencies_ms.back(), run.failures);
}

constexpr const char* kUsage =
    "usage: server_load_bench [--help | --wrk [SECONDS] | --signups TURNS... | --hostile [MB] |\n"
    "                          --readers [MB]]\n"
    "Runs the load and the attack figures on loopback (a private PostgreSQL cluster included)\n"
    "and prints them. --drip and --hold-idle are the attack's own helper processes.\n"
    "--wrk: v1/me from wrk, a separate process, on 8 and then 200 kept-alive connections for\n"
    "SECONDS each (default 20) against SQLite with the default worker count, then the same\n"
    "from nginx as a static file on a private port; prints each one's rate, p50 and p99,\n"
    "processor time a request, and tolvy-server's rate as a share of nginx's. Each run also\n"
    "prints the cores wrk kept busy: near its thread count, the tool set the rate.\n"
    "Neither is installed by the project: apt-get install wrk nginx.\n"
    "--signups: 200 sign-ups at once at the default password cost, for each count of hashing\n"
    "turns given (e.g. 4 6 8), twice round, one after another, with a\n"
    "signed-in client's v1/me beside them.\n"
    "--hostile: only the signed-in account's attack (the last part of the whole run): deep\n"
    "bodies, large bodies under a bad token, 60 slow model calls and three readers of its\n"
    "sync store of MB (default 1024) at once, beside the normal client.\n"
    "--readers: of that attack only the three readers of the store of MB (default 1024);\n"
    "a smaller store makes a quick run.\n";

// Resident memory of this process (the server runs in it), in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The peak of resident memory while it lives.
class MemoryWatch {
 public:
  MemoryWatch()
      : thread_([this] {
          while (!done_) {
            double now = resident_mib();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~MemoryWatch() {
    done_ = true;
    thread_.join();
  }
  double peak() const { return peak_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// A loopback source address of its own for every `per_address` connections, from 127.0.<base>.1.
std::string source_address(int base, int i, int per_address) {
  int n = i / per_address;
  return "127.0." + std::to_string(base + n / 250) + "." + std::to_string(1 + n % 250);
}

// This program again in one of its helper modes, its output read line by line.
struct Helper {
  Helper(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output = fdopen(out[0], "r");
  }
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output != nullptr) fclose(output);
  }
  std::string line() {
    char buffer[256] = {};
    if (output == nullptr || fgets(buffer, sizeof buffer, output) == nullptr) return "";
    return buffer;
  }
  pid_t pid = 0;
  FILE* output = nullptr;
};

// Helper: `count` connections that each send a request's first line and then one byte of header
// a second, for `seconds`; a connection the server closes is opened again.
int drip(int count, int port, int seconds) {
  raise_open_file_limit();
  const std::string start = "POST /v1/auth/login HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
  std::vector<server::testing::RawSocket> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.emplace_back(port, source_address(1, i, 50));
    sockets.back().send(start);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  int reopened = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < count; ++i) {
      if (!sockets[i].send("a") || !sockets[i].receive(0).has_value()) {
        sockets[i] = server::testing::RawSocket(port, source_address(1, i, 50));
        sockets[i].send(start);
        ++reopened;
      }
    }
  }
  std::printf("reopened %d\n", reopened);
  return 0;
}

// Helper: `count` connections that each make one request and then stay open, idle; after
// `seconds`, how many the server still holds.
int hold_idle(int count, int port, int seconds) {
  raise_open_file_limit();
  std::vector<server::testing::RawSocket> sockets;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    sockets.emplace_back(port, source_address(10, i, 100));
    sockets.back().send("GET /v1/auth/providers HTTP/1.1\r\nHost: bench\r\n\r\n");
  }
  for (server::testing::RawSocket& socket : sockets) {
    if (server::testing::status_of(socket.receive(10000).value_or("")) == 200) ++answered;
  }
  std::printf("ready %d answered\n", answered);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int open = 0;
  for (server::testing::RawSocket& socket : sockets) {
    std::optional<std::string> got = socket.receive(0);
    if (got && got->empty()) ++open;
  }
  std::printf("held %d\n", open);
  return 0;
}

struct Signups {
  int ok = 0;
  int other = 0;
  double p50_ms = 0;
  double max_ms = 0;
  double resident_peak_mib = 0;
};

// 200 sign-ups sent at the same moment, each on a connection of its own (four to an address, so
// the per-address sign-up limit is not what is measured).
Signups signups(int port) {
  MemoryWatch memory;
  constexpr int kSignups = 200;
  static std::atomic<int> round{0};
  int first = round.fetch_add(1) * kSignups;
  std::vector<double> ms(kSignups, 0);
  std::vector<int> status(kSignups, 0);
  std::barrier together(kSignups);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignups; ++i) {
    threads.emplace_back([&, i] {
      server::testing::RawSocket socket(port, source_address(5, first + i, 4));
      std::string body = Json({{"email", "new" + std::to_string(first + i) + "@bench.example"},
                               {"password", "a bench password"},
                               {"acceptTerms", true}})
                             .dump();
      std::string request =
          "POST /v1/auth/register HTTP/1.1\r\nHost: bench\r\n"
          "Content-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      together.arrive_and_wait();
      Clock::time_point sent = Clock::now();
      socket.send(request);
      status[i] = server::testing::status_of(socket.receive_all(60000));
      ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    });
  }
  for (std::thread& thread : threads) thread.join();
  Signups result;
  result.ok = static_cast<int>(std::count(status.begin(), status.end(), 200));
  result.other = kSignups - result.ok;
  std::sort(ms.begin(), ms.end());
  result.p50_ms = ms[kSignups / 2];
  result.max_ms = ms.back();
  result.resident_peak_mib = memory.peak();
  return result;
}

void print_signups(const char* label, const Signups& run) {
  std::printf(
      "%s 200 sign-ups at once: %d answered 200, %d other; p50 %.0f ms, max %.0f ms; "
      "resident peak %.0f MiB\n",
      label, run.ok, run.other, run.p50_ms, run.max_ms, run.resident_peak_mib);
  std::fflush(stdout);
}

// A server on `engine` holding the bench's users with `credits` each, or none when it does not
// start (the failure printed after `what`).
std::unique_ptr<server::testing::TestServer> bench_server(
    const char* what, Database::Engine engine, const Settings& settings, int64_t credits,
    const std::function<void(ListenOptions&)>& adjust = {}) {
  auto server = server::testing::TestServer::start(engine, settings, adjust);
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", what, server.error().c_str());
    return nullptr;
  }
  if (Result<void> added = bench::add_users((*server)->db(), kUsers, credits); !added) {
    std::fprintf(stderr, "%s: users: %s\n", what, added.error().c_str());
    return nullptr;
  }
  return std::move(*server);
}

int port_of(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

std::string load_average() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line.substr(0, line.find(' '));
}

// The sign-up flood once for each count of hashing turns, one after another against one server,
// so that the counts are compared at the same machine load.
int signups_by_turns(const std::vector<size_t>& turns, int rounds) {
  Settings settings;  // the default password cost and worker count
  std::printf("sign-ups against SQLite, %zu workers, interactive password cost, %u cores\n",
              settings.threads, std::thread::hardware_concurrency());
  for (int r = 0; r < rounds; ++r) {
    for (size_t at_once : turns) {
      // A server of its own for each count, its password workers as many as the turns.
      auto server = bench_server("sign-ups", Database::Engine::kSqlite, settings, 1000,
                                 [at_once](ListenOptions& o) { o.password_threads = at_once; });
      if (!server) return 1;
      std::string base = server->base();
      int port = port_of(base);
      set_password_turns(at_once, kPasswordHashesWaiting);
      std::string before = load_average();
      // A signed-in client beside them, 4 connections at 200 requests a second for 10 s.
      Run beside;
      std::thread normal([&] { beside = load(base, 4, 500, 200); });
      Signups run = signups(port);
      normal.join();
      char label[64];
      std::snprintf(label, sizeof label, "%2zu turns (load %s)", at_once, before.c_str());
      print_signups(label, run);
      print("          ", "v1/me beside them", beside);
    }
  }
  set_password_turns(kPasswordHashesAtOnce, kPasswordHashesWaiting);
  return 0;
}

// The normal client beside an attack: 4 kept-alive connections at 200 requests a second.
Run normal_client(const std::string& base) { return load(base, 4, 250, 200); }

void attack() {
  Settings settings;  // the default password cost and worker count
  auto server = bench_server("attack", Database::Engine::kSqlite, settings, 1000);
  if (!server) return;
  std::string base = server->base();
  int port = port_of(base);
  (void)load(base, 4, 50, 0);
  double idle = resident_mib();
  std::printf(
      "attack (SQLite, %zu workers, interactive password cost, load average %s): resident %.0f "
      "MiB at rest\n",
      settings.threads, load_average().c_str(), idle);
  print("attack", "normal, no attack", normal_client(base));

  {
    Helper dripping({"--drip", "500", std::to_string(port), "20"});
    std::string ready = dripping.line();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    MemoryWatch memory;
    print("attack", "normal, 500 dripping", normal_client(base));
    std::string reopened = dripping.line();
    std::printf("attack     500 dripping: %s, then %s; resident peak %.0f MiB\n",
                ready.substr(0, ready.size() - 1).c_str(),
                reopened.substr(0, reopened.size() - 1).c_str(), memory.peak());
  }

  print_signups("attack    ", signups(port));

  {
    MemoryWatch memory;
    std::vector<int> status(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        server::testing::RawSocket socket(port, source_address(7, i, 1));
        socket.send(
            "POST /v1/claude HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        for (size_t sent = 0; sent < (size_t{400} << 20); sent += 0x10000) {
          if (!socket.send(chunk)) break;
        }
        status[i] = server::testing::status_of(socket.receive_all(10000));
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf(
        "attack     4 chunked bodies of 400 MB: answered %d %d %d %d; resident peak %.0f MiB"
        " (%.0f above rest)\n",
        status[0], status[1], status[2], status[3], memory.peak(), memory.peak() - idle);
  }

  {
    Helper holding({"--hold-idle", "10000", std::to_string(port), "15"});
    std::string ready = holding.line();
    MemoryWatch memory;
    print("attack", "normal, 10,000 idle", normal_client(base));
    std::string held = holding.line();
    std::printf("attack     10,000 idle: %s, %s after 15 s; resident peak %.0f MiB\n",
                ready.substr(0, ready.size() - 1).c_str(), held.substr(0, held.size() - 1).c_str(),
                memory.peak());
  }
}

// A signed-in account turned against the server, beside the normal client: bodies nested 60,000
// deep, 50 bodies of 32 MiB under a token of no session, 60 slow model calls, then three readers
// of the account's whole sync store (`store_mb` of it) at once; or only the readers.
void hostile(int store_mb, bool only_readers = false) {
  std::atomic<int> answer_ms{5000};  // before the stand-in, which outlives its last answer
  server::testing::FakeUpstream provider;
  provider.on("POST", "/v1/messages", [&answer_ms](const server::testing::SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(answer_ms.load()));
    return server::testing::FakeAnswer{
        200, R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn",)"
             R"("usage":{"input_tokens":100,"output_tokens":10}})"};
  });
  Settings settings;  // the default worker count and caps
  settings.password_cost = PasswordCost::kMinimal;
  settings.model_api_key = "bench-key";
  settings.model_api_url = provider.base();
  settings.sync_quota_mb = store_mb + 16;
  auto server = bench_server("hostile", Database::Engine::kSqlite, settings, 1000000);
  if (!server) return;
  std::string base = server->base();
  int port = port_of(base);
  server::testing::ApiClient hostile(base);
  hostile.token = bench_token(kUsers);  // the normal client's users are the others too
  // The store, in documents of 8 MiB.
  Clock::time_point filled = Clock::now();
  std::string data(8 << 20, 'd');
  for (int i = 0; i < store_mb / 8; ++i) {
    Json item = {
        {"kind", "chat"}, {"key", "c" + std::to_string(i)}, {"updatedAt", 1}, {"data", data}};
    server::testing::Answer put =
        hostile.send("PUT", "/v1/sync/state", Json{{"deviceId", "pc"}, {"items", {item}}}.dump());
    if (put.status != 200) {
      std::fprintf(stderr, "hostile: filling the store: %d %s\n", put.status,
                   put.body.substr(0, 200).c_str());
      return;
    }
  }
  double fill_s = std::chrono::duration<double>(Clock::now() - filled).count();
  (void)load(base, 4, 50, 0);
  double idle = resident_mib();
  std::printf(
      "hostile (SQLite, %zu workers, a store of %d MiB filled in %.0f s): resident %.0f MiB at "
      "rest\n",
      settings.threads, store_mb, fill_s, idle);
  print("hostile", "normal, no attack", normal_client(base));

  auto tally = [](const std::vector<int>& status) {
    std::map<int, int> counts;
    for (int s : status) ++counts[s];
    std::string out;
    for (const auto& [code, n] : counts) {
      out += (out.empty() ? "" : ", ") + std::to_string(n) + "x " + std::to_string(code);
    }
    return out;
  };
  auto beside = [&](const char* label, const std::function<std::string()>& attack) {
    MemoryWatch memory;
    std::string outcome;
    std::thread attacking([&] { outcome = attack(); });
    Run normal = normal_client(base);
    attacking.join();
    print("hostile", label, normal);
    std::printf("hostile    %s: %s; resident peak %.0f MiB (%.0f above rest)\n", label,
                outcome.c_str(), memory.peak(), memory.peak() - idle);
  };

  // Three readers of the account's whole sync store at once, page by page.
  auto three_readers = [&] {
    std::vector<std::string> results(3);
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        Clock::time_point begun = Clock::now();
        int64_t since = 0, pages = 0, items = 0;
        for (bool more = true; more; ++pages) {
          server::testing::Answer page =
              hostile.get("/v1/sync/state?since=" + std::to_string(since));
          if (page.status != 200) break;
          items += static_cast<int64_t>(page.json["items"].size());
          since = page.json["next"];
          more = page.json["more"];
        }
        results[r] = std::to_string(items) + " documents in " + std::to_string(pages) + " pages, " +
                     std::to_string(static_cast<int>(
                         std::chrono::duration<double>(Clock::now() - begun).count())) +
                     " s";
      });
    }
    for (std::thread& thread : threads) thread.join();
    return results[0] + "; " + results[1] + "; " + results[2];
  };
  if (only_readers) {
    beside("3 readers of the whole store", three_readers);
    return;
  }

  beside("200 bodies 60,000 deep", [&] {
    std::string deep =
        R"({"deviceId":"pc","items":[)" + std::string(60000, '[') + std::string(60000, ']') + "]}";
    std::vector<int> status;
    for (int i = 0; i < 200; ++i)
      status.push_back(hostile.send("PUT", "/v1/sync/state", deep).status);
    return tally(status);
  });
  beside("50 bodies of 32 MiB, bad token", [&] {
    std::vector<int> status(50, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        server::testing::RawSocket socket(port, source_address(9, i, 1));
        socket.send(
            "POST /v1/claude HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer x\r\n"
            "Content-Length: 33554432\r\n\r\n");
        std::string chunk(1 << 20, 'x');
        for (int sent = 0; sent < 32 && socket.send(chunk); ++sent) {
        }
        status[i] = server::testing::status_of(socket.receive_all(10000));
      });
    }
    for (std::thread& thread : threads) thread.join();
    return tally(status);
  });
  // Sixty model calls of the one account at once, each held by the slow stand-in.
  auto sixty_model_calls = [&] {
    std::vector<int> status(60, 0);
    std::vector<std::thread> threads;
    Json ask = {{"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})}};
    for (int i = 0; i < 60; ++i) {
      threads.emplace_back([&, i] { status[i] = hostile.post("/v1/claude", ask).status; });
    }
    for (std::thread& thread : threads) thread.join();
    return tally(status);
  };
  beside("60 slow model calls", sixty_model_calls);
  beside("3 readers of the whole store", three_readers);

  // The workers alone, without the account's cap: all 60 slow calls under way at once (the
  // stand-in answers a few at a time, so each waits less).
  answer_ms = 2000;
  server.reset();
  settings.max_upstream_calls_per_account = 64;
  server = bench_server("hostile, second server", Database::Engine::kSqlite, settings, 1000000);
  if (!server) return;
  base = server->base();
  hostile = server::testing::ApiClient(base);
  hostile.token = bench_token(kUsers);
  (void)load(base, 4, 50, 0);
  beside("60 slow model calls, no cap", sixty_model_calls);
}

// wrk's script: each request signs in as the next of the users (a static file server ignores
// that), and the summary prints the figures in the benchmark's own form.
constexpr const char* kWrkScript = R"(
local n = 0
request = function()
  n = n % USERS + 1
  return wrk.format("GET", "/v1/me", {["Authorization"] = "Bearer bench-token-" .. n,
                                      ["Accept-Language"] = "en"})
end
done = function(summary, latency, requests)
  local failed = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.timeout + summary.errors.status
  io.write(string.format(
    "%7d requests  %7.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  failed %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000, failed))
end
)";

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double processor_seconds(int who) {
  rusage used{};
  getrusage(who, &used);
  return seconds_of(used.ru_utime) + seconds_of(used.ru_stime);
}

constexpr int kWrkThreads = 4;

// wrk on `connections` kept-alive connections for `seconds`, its summary printed after `label`
// with the cores it kept busy; the rate, or 0 when wrk failed.
double run_wrk(const char* label, const std::string& script, const std::string& base,
               int connections, int seconds) {
  std::string command = "wrk -t" + std::to_string(kWrkThreads) + " -c" +
                        std::to_string(connections) + " -d" + std::to_string(seconds) + "s -s " +
                        script + " " + base + " | tail -n 1";
  // What wrk used reaches this process's children's count once pclose has waited for it.
  double tool = processor_seconds(RUSAGE_CHILDREN);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  char line[256] = {};
  bool read = fgets(line, sizeof line, out) != nullptr;
  int status = pclose(out);
  tool = processor_seconds(RUSAGE_CHILDREN) - tool;
  double rate = 0;
  if (!read || status != 0 || std::sscanf(line, "%*d requests %lf", &rate) != 1) {
    std::fprintf(stderr, "%s: wrk failed: %s\n", label, line);
    return 0;
  }
  if (char* end = std::strchr(line, '\n')) *end = '\0';
  std::printf("%-14s %3d connections, %2d s  %s  wrk %.1f of %d cores\n", label, connections,
              seconds, line, tool / seconds, kWrkThreads);
  std::fflush(stdout);
  return rate;
}

// nginx serving one file at "/v1/me" on a private loopback port, from a folder of its own with
// its own configuration, pid file and logs; stopped by its pid.
class Nginx {
 public:
  static std::unique_ptr<Nginx> start(const std::string& body) {
    std::unique_ptr<Nginx> nginx(new Nginx());
    std::filesystem::path& root = nginx->folder_;
    std::error_code ec;
    std::filesystem::create_directories(root / "www" / "v1", ec);
    // Readable to the unprivileged user nginx's workers take on when started as root.
    for (const auto& folder : {root, root / "www", root / "www" / "v1"}) {
      std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    }
    std::ofstream(root / "www" / "v1" / "me", std::ios::binary) << body;
    nginx->port_ = server::testing::free_port();
    std::string r = root.string();
    std::ofstream(root / "nginx.conf")
        << "worker_processes auto;\ndaemon off;\npid " << r << "/nginx.pid;\nerror_log " << r
        << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
        << "  default_type application/json;\n  client_body_temp_path " << r << "/body;\n"
        << "  proxy_temp_path " << r << "/proxy;\n  fastcgi_temp_path " << r << "/fastcgi;\n"
        << "  uwsgi_temp_path " << r << "/uwsgi;\n  scgi_temp_path " << r << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << nginx->port_ << "; root " << r << "/www; }\n}\n";
    std::vector<std::string> args = {"nginx",          "-p", r, "-e", r + "/error.log", "-c",
                                     r + "/nginx.conf"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&nginx->pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      nginx->pid_ = 0;
      return nullptr;
    }
    // Up once it answers.
    for (int tries = 0; tries < 100; ++tries) {
      httplib::Client client("127.0.0.1", nginx->port_);
      if (auto answer = client.Get("/v1/me"); answer && answer->status == 200) return nginx;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "nginx did not answer; see %s/error.log\n", r.c_str());
    return nullptr;
  }

  ~Nginx() { (void)stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops it and waits for it; the processor time of it and its workers over their lives.
  double stop() {
    if (pid_ <= 0) return 0;
    double before = processor_seconds(RUSAGE_CHILDREN);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return processor_seconds(RUSAGE_CHILDREN) - before;
  }

 private:
  Nginx() = default;
  tolvy::testing::TempFolder folder_holder_{"server-load-nginx"};
  std::filesystem::path folder_ = folder_holder_.path();
  int port_ = 0;
  pid_t pid_ = 0;
};

// tolvy-server's v1/me beside nginx's static file of the same bytes, both under wrk, on 8 and on
// 200 connections, with each one's processor time a request.
int wrk(int seconds) {
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "wrk is not installed: apt-get install wrk\n");
    return 1;
  }
  Settings settings;  // the default worker count
  settings.password_cost = PasswordCost::kMinimal;
  auto server = bench_server("wrk", Database::Engine::kSqlite, settings, 1000);
  if (!server) return 1;
  char script[] = "/tmp/server-load-wrk-XXXXXX.lua";
  int fd = mkstemps(script, 4);
  if (fd < 0) return 1;
  std::string text = kWrkScript;
  text.replace(text.find("USERS"), 5, std::to_string(kUsers));
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return 1;
  std::string base = server->base();
  (void)load(base, 4, 100, 0);  // warm-up: connections, statement caches
  std::printf("wrk against SQLite, %zu workers, %u cores, load average %s\n", settings.threads,
              std::thread::hardware_concurrency(), load_average().c_str());
  std::fflush(stdout);
  double rate[2] = {}, nginx_rate[2] = {};
  const int connections[2] = {8, 200};
  double cpu = processor_seconds(RUSAGE_SELF);
  for (int i = 0; i < 2; ++i) {
    rate[i] = run_wrk("tolvy-server", script, base, connections[i], seconds);
  }
  // This process is the server; wrk runs apart.
  cpu = processor_seconds(RUSAGE_SELF) - cpu;
  double requests = (rate[0] + rate[1]) * seconds;
  std::printf("tolvy-server   processor time %.2f s, %.1f us a request\n", cpu,
              requests > 0 ? cpu / requests * 1e6 : 0);

  // The answer as it stands, served as a file.
  httplib::Client client(base);
  auto me = client.Get("/v1/me", {{"Authorization", "Bearer " + bench_token(1)}});
  std::string body = me ? me->body : "{}";
  server.reset();
  if (std::system("command -v nginx >/dev/null") != 0) {
    std::fprintf(stderr, "nginx is not installed (apt-get install nginx): no comparison\n");
    unlink(script);
    return rate[1] > 0 ? 0 : 1;
  }
  std::unique_ptr<Nginx> nginx = Nginx::start(body);
  if (!nginx) {
    unlink(script);
    return 1;
  }
  std::printf("nginx, the same %zu bytes as a static file, as many workers as cores\n",
              body.size());
  for (int i = 0; i < 2; ++i) {
    nginx_rate[i] = run_wrk("nginx", script, nginx->base(), connections[i], seconds);
  }
  double nginx_cpu = nginx->stop();
  double nginx_requests = (nginx_rate[0] + nginx_rate[1]) * seconds;
  std::printf("nginx          processor time %.2f s, %.1f us a request\n", nginx_cpu,
              nginx_requests > 0 ? nginx_cpu / nginx_requests * 1e6 : 0);
  unlink(script);
  for (int i = 0; i < 2; ++i) {
    std::printf("tolvy-server's rate at %3d connections: %.2f of nginx's\n", connections[i],
                nginx_rate[i] > 0 ? rate[i] / nginx_rate[i] : 0);
  }
  return rate[1] > 0 && nginx_rate[1] > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (mode == "--drip" && argc == 5)
      return drip(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
    if (mode == "--hold-idle" && argc == 5) {
      return hold_idle(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
    }
    if (mode == "--signups" && argc >= 3) {
      std::vector<size_t> turns;
      for (int i = 2; i < argc; ++i) turns.push_back(std::stoul(argv[i]));
      raise_open_file_limit();
      signal(SIGPIPE, SIG_IGN);
      return signups_by_turns(turns, 2);
    }
    if (mode == "--readers" && argc <= 3) {
      raise_open_file_limit();
      signal(SIGPIPE, SIG_IGN);
      hostile(argc == 3 ? std::stoi(argv[2]) : 1024, true);
      return 0;
    }
    if (mode == "--hostile" && argc <= 3) {
      raise_open_file_limit();
      signal(SIGPIPE, SIG_IGN);
      hostile(argc == 3 ? std::stoi(argv[2]) : 1024);
      return 0;
    }
    if (mode == "--wrk" && argc <= 3) {
      raise_open_file_limit();
      signal(SIGPIPE, SIG_IGN);
      return wrk(argc == 3 ? std::stoi(argv[2]) : 20);
    }
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  raise_open_file_limit();
  signal(SIGPIPE, SIG_IGN);
  for (Database::Engine engine : {Database::Engine::kSqlite, Database::Engine::kPostgres}) {
    const char* name = engine == Database::Engine::kSqlite ? "SQLite" : "PostgreSQL";
    Settings settings;
    settings.password_cost = PasswordCost::kMinimal;
    settings.threads = 32;
    auto server = bench_server(name, engine, settings, 1000);
    if (!server) return 1;
    std::string base = server->base();
    (void)load(base, 4, 100, 0);  // warm-up: connections, statement caches
    print(name, "500 req/s for 10 s", load(base, 16, 313, 500));
    print(name, "8 clients, no pause", load(base, 8, 2500, 0));
    print(name, "200 clients, no pause", load(base, 200, 100, 0));
  }
  attack();
  hostile(1024);
  return 0;
}
