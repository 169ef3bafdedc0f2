// The model proxy's own cost: 50 clients at once (spread evenly over the model's time) send a
// chat-sized request (system text, tools, a short history) straight to a stand-in for the provider,
// then the same through "v1/claude" on SQLite and on PostgreSQL. The stand-in answers after a fixed
// delay, like a model; the difference between the two runs is what the proxy adds (sign-in, checks,
// the mapping, the metering). Bounded in requests, it stops by itself.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/bench/bench_users.h"
#include "server/testing/api_client.h"
#include "server/testing/fake_upstream.h"

namespace {

using namespace tolvy;
using namespace tolvy::server;
using bench::bench_token;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kPerClient = 10;
constexpr auto kModelTime = std::chrono::milliseconds(500);

// What a chat turn sends: a long system text, 31 tool definitions and the computer tool set, a
// history of 40 messages.
std::string chat_request() {
  Json tools = Json::array();
  for (int i = 0; i < 31; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)},
                     {"description", std::string(300, 'd')},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"query", {{"type", "string"}, {"description", "what"}}}}},
                       {"required", {"query"}}}}});
  }
  tools.push_back({{"type", "computer_toolset_20260801"}});
  Json messages = Json::array();
  for (int i = 0; i < 40; ++i) {
    messages.push_back(
        {{"role", i % 2 == 0 ? "user" : "assistant"},
         {"content", Json::array({{{"type", "text"}, {"text", std::string(400, 'm')}}})}});
  }
  return Json({{"system", std::string(12000, 's')},
               {"messages", messages},
               {"level", "balanced"},
               {"tools", tools},
               {"purpose", "chat"}})
      .dump();
}

std::vector<double> load(const std::string& base, const std::string& path, const std::string& body,
                         std::atomic<int>& failures) {
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client(base);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(60, 0);
      httplib::Headers headers{{"Authorization", "Bearer " + bench_token(t + 1)},
                               {"Accept-Language", "en"}};
      (void)client.Post(path, headers, body, "application/json");
      // Spread over the model's time, so that 50 are always under way but do not all arrive
      // in the same instant.
      std::this_thread::sleep_for(kModelTime * t / kClients);
      for (int i = 0; i < kPerClient; ++i) {
        Clock::time_point sent = Clock::now();
        auto answer = client.Post(path, headers, body, "application/json");
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!answer || answer->status != 200) {
          if (failures++ == 0) {
            std::fprintf(stderr, "first failure: %s\n",
                         answer ? (std::to_string(answer->status) + " " + answer->body).c_str()
                                : httplib::to_string(answer.error()).c_str());
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& own : latencies) all.insert(all.end(), own.begin(), own.end());
  std::sort(all.begin(), all.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main() {
  server::testing::FakeUpstream provider;
  const std::string reply =
      Json({{"type", "message"},
            {"role", "assistant"},
            {"content", Json::array({{{"type", "text"}, {"text", std::string(800, 'a')}}})},
            {"stop_reason", "end_turn"},
            {"usage", {{"input_tokens", 12000}, {"output_tokens", 200}}}})
          .dump();
  provider.on("POST", "/v1/messages", [&reply](const server::testing::SeenRequest&) {
    std::this_thread::sleep_for(kModelTime);
    return server::testing::FakeAnswer{200, reply};
  });
  const std::string body = chat_request();
  std::printf("%d clients at once, %d requests each, request %zu bytes, model time %lld ms\n",
              kClients, kPerClient, body.size(), static_cast<long long>(kModelTime.count()));

  // The stand-in reached directly, with the provider's form of the same request.
  std::atomic<int> failures{0};
  std::vector<double> direct = load(provider.base(), "/v1/messages", body, failures);
  std::printf("%-24s p50 %7.2f ms  p99 %7.2f ms  failed %d\n", "provider directly",
              percentile(direct, 0.5), percentile(direct, 0.99), failures.load());

  for (Database::Engine engine : {Database::Engine::kSqlite, Database::Engine::kPostgres}) {
    const char* name = engine == Database::Engine::kSqlite ? "SQLite" : "PostgreSQL";
    Settings settings;
    settings.password_cost = PasswordCost::kMinimal;
    // One worker per model call under way: each waits on the provider.
    settings.threads = kClients + 14;
    settings.model_api_key = "bench-key";
    settings.model_api_url = provider.base();
    auto server = server::testing::TestServer::start(engine, settings);
    if (!server) {
      std::fprintf(stderr, "%s: %s\n", name, server.error().c_str());
      return 1;
    }
    if (Result<void> added = bench::add_users((*server)->db(), kClients, int64_t{1} << 40);
        !added) {
      std::fprintf(stderr, "%s: users: %s\n", name, added.error().c_str());
      return 1;
    }
    // A round first, so that every worker holds its connection to the stand-in.
    (void)load((*server)->base(), "/v1/claude", body, failures);
    failures = 0;
    std::vector<double> proxied = load((*server)->base(), "/v1/claude", body, failures);
    std::printf("%-24s p50 %7.2f ms  p99 %7.2f ms  failed %d  added: p50 %6.2f ms  p99 %6.2f ms\n",
                (std::string("through v1/claude, ") + name).c_str(), percentile(proxied, 0.5),
                percentile(proxied, 0.99), failures.load(),
                percentile(proxied, 0.5) - percentile(direct, 0.5),
                percentile(proxied, 0.99) - percentile(direct, 0.99));
  }
  return 0;
}
