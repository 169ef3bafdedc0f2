// The rules about one account and one address on one server and on three sharing one database,
// requests spread round the three: slow model calls at once on a balance of 2 credits (16 on one
// server, 48 on three), 24 model calls of 5 s under max_upstream_calls_per_account = 4, 60
// sign-ups at once from one address (three rounds) and 120 wrong sign-ins at once from one
// address. Prints what each served or counted, on PostgreSQL (--sqlite: on one SQLite file).
// Bounded, it stops by itself: build/<folder>/server/cluster_bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/api_client.h"
#include "server/testing/fake_upstream.h"

namespace {

using namespace tolvy;
using namespace tolvy::server;
using tolvy::server::testing::Answer;
using tolvy::server::testing::ApiClient;
using tolvy::server::testing::at_once;
using tolvy::server::testing::TestServer;
using tolvy::server::testing::with_status;

Json hello() {
  return {{"system", "You are Tolvy."},
          {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})},
          {"tools", Json::array()},
          {"purpose", "chat"}};
}

struct Provider {
  Provider() {
    Json reply = {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Hi!"}}})},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 200000}, {"output_tokens", 20000}}}};
    fake.on("POST", "/v1/messages",
            [this, body = reply.dump()](const server::testing::SeenRequest&) {
              int now = ++under_way;
              int seen = most.load();
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(ms.load()));
              --under_way;
              ++served;
              return server::testing::FakeAnswer{200, body};
            });
  }
  void reset(int answer_ms) {
    ms = answer_ms;
    most = 0;
    served = 0;
  }
  server::testing::FakeUpstream fake;
  std::atomic<int> under_way{0}, most{0}, served{0}, ms{1000};
};

// The servers of one run: the first on a fresh database, the others beside it.
struct Servers {
  std::vector<std::unique_ptr<TestServer>> list;
  std::string base(int i) const { return list[static_cast<size_t>(i) % list.size()]->base(); }
};

Servers start(Database::Engine engine, Settings settings, int count) {
  Servers servers;
  auto first = TestServer::start(engine, settings);
  if (!first) {
    std::fprintf(stderr, "server: %s\n", first.error().c_str());
    std::exit(1);
  }
  servers.list.push_back(std::move(*first));
  for (int i = 1; i < count; ++i) {
    auto beside = servers.list.front()->beside();
    if (!beside) {
      std::fprintf(stderr, "server: %s\n", beside.error().c_str());
      std::exit(1);
    }
    servers.list.push_back(std::move(*beside));
  }
  return servers;
}

ApiClient signed_up(const Servers& servers, const std::string& email) {
  ApiClient c(servers.base(0));
  Answer made = c.post("/v1/auth/register",
                       {{"email", email}, {"password", "a password"}, {"acceptTerms", true}});
  c.token = made.json.value("token", "");
  return c;
}

void run(Database::Engine engine, int count, Provider& provider) {
  Settings settings;
  settings.threads = 16;
  settings.model_api_key = "sk-bench-not-a-real-key";
  settings.model_api_url = provider.fake.base();
  settings.trusted_proxies = {"127.0.0.0/8"};
  settings.max_upstream_calls_per_account = 48;
  std::printf("%d server%s:\n", count, count == 1 ? "" : "s");
  {
    Servers servers = start(engine, settings, count);
    ApiClient ada = signed_up(servers, "ada@example.com");
    (void)servers.list.front()->db().run("UPDATE users SET credits = 2");
    provider.reset(1000);
    const int calls = count == 1 ? 16 : 48;
    std::vector<Answer> answers = at_once(calls, [&](int i) {
      ApiClient on(servers.base(i));
      on.token = ada.token;
      return on.post("/v1/claude", hello());
    });
    int64_t balance = ada.get("/v1/me").json["user"].value("credits", int64_t{0});
    std::printf(
        "  %d slow model calls at once on 2 credits: %d served, %d refused 402; balance "
        "%lld\n",
        calls, with_status(answers, 200), with_status(answers, 402),
        static_cast<long long>(balance));
  }
  settings.max_upstream_calls_per_account = 4;
  {
    Servers servers = start(engine, settings, count);
    ApiClient ada = signed_up(servers, "ada@example.com");
    (void)servers.list.front()->db().run("UPDATE users SET credits = 100000000");
    provider.reset(5000);
    std::vector<Answer> answers = at_once(24, [&](int i) {
      ApiClient on(servers.base(i));
      on.token = ada.token;
      return on.post("/v1/claude", hello());
    });
    std::printf(
        "  24 model calls of 5 s, at most 4 an account: %d at the provider at once, %d "
        "served, %d refused 429\n",
        provider.most.load(), with_status(answers, 200), with_status(answers, 429));
  }
  {
    Servers servers = start(engine, settings, count);
    std::string made;
    for (int round = 0; round < 3; ++round) {
      const std::string from = "198.51.100." + std::to_string(round + 1);
      std::vector<Answer> answers = at_once(60, [&](int i) {
        Json body = {{"email", "u" + std::to_string(round) + "-" + std::to_string(i) + "@x.is"},
                     {"password", "a password"},
                     {"acceptTerms", true}};
        return ApiClient(servers.base(i))
            .send("POST", "/v1/auth/register", body.dump(), "application/json",
                  {{"X-Forwarded-For", from}});
      });
      made += (round == 0 ? "" : ", ") + std::to_string(with_status(answers, 200));
    }
    std::printf("  60 sign-ups at once from one address, three rounds: %s accounts\n",
                made.c_str());
    std::vector<Answer> wrong = at_once(120, [&](int i) {
      Json body = {{"email", "w" + std::to_string(i) + "@x.is"}, {"password", "not it"}};
      return ApiClient(servers.base(i))
          .send("POST", "/v1/auth/login", body.dump(), "application/json",
                {{"X-Forwarded-For", "203.0.113.9"}});
    });
    std::printf("  120 wrong sign-ins at once from one address: %d checked, %d refused 429\n",
                with_status(wrong, 400), with_status(wrong, 429));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool sqlite = argc > 1 && std::string(argv[1]) == "--sqlite";
  if (argc > 1 && !sqlite) {
    std::printf("usage: cluster_bench [--sqlite]\n");
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  Provider provider;
  const Database::Engine engine = sqlite ? Database::Engine::kSqlite : Database::Engine::kPostgres;
  std::printf("%s, default password cost\n", sqlite ? "SQLite" : "PostgreSQL");
  for (int count : {1, 3}) run(engine, count, provider);
  return 0;
}
