// Load on loopback: "v1/me" for 10,000 users at a fixed 500 requests per second, then as fast as
// a few clients can go, on SQLite and on PostgreSQL. Prints the rate reached and the latencies;
// bounded in requests and time, it stops by itself.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "server/testing/api_client.h"

namespace {

using namespace tolvy;
using namespace tolvy::server;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10000;

std::string bench_token(int i) { return "bench-token-" + std::to_string(i); }

Result<void> add_users(Database& db) {
  Result<std::string> hash = hash_password("bench password", PasswordCost::kMinimal);
  if (!hash) return hash.failure();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return db.transaction([&](SqlConnection& c) -> Result<void> {
    for (int i = 1; i <= kUsers; ++i) {
      Result<SqlResult> user = c.run(
          "INSERT INTO users (email, password_hash, credits, created_at) VALUES ($1, $2, $3, 0) "
          "RETURNING id",
          {"user" + std::to_string(i) + "@bench.example", *hash, i});
      if (!user) return user.failure();
      Result<SqlResult> session = c.run(
          "INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES ($1, $2, 0, "
          "$3)",
          {sha256_hex(bench_token(i)), user->rows.front().integer(0), now});
      if (!session) return session.failure();
    }
    return {};
  });
}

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

}  // namespace

int main() {
  for (Database::Engine engine : {Database::Engine::kSqlite, Database::Engine::kPostgres}) {
    const char* name = engine == Database::Engine::kSqlite ? "SQLite" : "PostgreSQL";
    Settings settings;
    settings.password_cost = PasswordCost::kMinimal;
    settings.threads = 32;
    auto server = testing::TestServer::start(engine, settings);
    if (!server) {
      std::fprintf(stderr, "%s: %s\n", name, server.error().c_str());
      return 1;
    }
    if (Result<void> added = add_users((*server)->db()); !added) {
      std::fprintf(stderr, "%s: users: %s\n", name, added.error().c_str());
      return 1;
    }
    std::string base = (*server)->base();
    (void)load(base, 4, 100, 0);  // warm-up: connections, statement caches
    print(name, "500 req/s for 10 s", load(base, 16, 313, 500));
    print(name, "8 clients, no pause", load(base, 8, 2500, 0));
  }
  return 0;
}
