// Three servers on one database, requests spread over them: every rule about an account or an
// address holds as on one server, on both storage engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::at_once;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;
using testing::with_status;

Json hello() {
  return {{"system", "You are Tolvy."},
          {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})},
          {"tools", Json::array()},
          {"purpose", "chat"}};
}

class Cluster : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.model_api_key = "sk-model-test-not-a-real-key";
    settings.model_api_url = provider.base();
    // Each round of the address limits comes from an address of its own.
    settings.trusted_proxies = {"127.0.0.0/8"};
    Json reply = {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Hi!"}}})},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 10000}, {"output_tokens", 1000}}}};
    provider.on("POST", "/v1/messages", [this, body = reply.dump()](const SeenRequest&) {
      int now = ++under_way;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_ms.load()));
      --under_way;
      return FakeAnswer{200, body};
    });
  }

  // The servers first: their workers hold connections to the stand-in.
  void TearDown() override {
    others.clear();
    server.reset();
  }

  // The fixture's server and two more on its database.
  void start_three() {
    start();
    for (int i = 0; i < 2; ++i) {
      auto beside = server->beside();
      ASSERT_TRUE(beside.ok()) << beside.error();
      others.push_back(std::move(*beside));
    }
  }

  // The base address of server `i` of `count`, round the three.
  std::string base(int i, int count = 3) const {
    int n = i % count;
    return n == 0 ? server->base() : others[static_cast<size_t>(n - 1)]->base();
  }

  // The answers of `count` model calls of the account at once, round the three servers.
  std::vector<Answer> chats(const ApiClient& account, int count) const {
    return at_once(count, [&](int i) {
      ApiClient on(base(i));
      on.token = account.token;
      return on.post("/v1/claude", hello());
    });
  }

  void set_balance(const ApiClient& c, int64_t credits) {
    int64_t id = c.get("/v1/me").json["user"]["id"].get<int64_t>();
    ASSERT_TRUE(
        server->db().run("UPDATE users SET credits = $2 WHERE id = $1", {id, credits}).ok());
  }

  FakeUpstream provider;
  std::atomic<int> under_way{0}, most{0};
  std::atomic<int> answer_ms{300};
  std::vector<std::unique_ptr<testing::TestServer>> others;
};
TOLVY_API_SUITE(Cluster);

TEST_P(Cluster, MeteredCallsOnEveryServerServeWhatTheBalanceCovers) {
  settings.max_upstream_calls_per_account = 48;
  start_three();
  ApiClient ada = signed_up("ada@example.com");
  set_balance(ada, 2);
  std::vector<Answer> answers = chats(ada, 48);
  EXPECT_EQ(with_status(answers, 200), 1);
  EXPECT_EQ(with_status(answers, 402), 47);
  EXPECT_EQ(provider.seen().size(), 1u);
  EXPECT_EQ(credits(ada), 2 - 23);  // below zero by the one call served, paid in full

  // With enough for all, the calls of all three servers run side by side.
  set_balance(ada, 1000);
  answers = chats(ada, 6);
  EXPECT_EQ(with_status(answers, 200), 6);
  EXPECT_GT(most, 1);
  EXPECT_EQ(credits(ada), 1000 - 6 * 23);
}

TEST_P(Cluster, AnAccountsUpstreamCallsAreCappedAcrossServers) {
  settings.max_upstream_calls_per_account = 4;
  start_three();
  answer_ms = 1000;
  ApiClient ada = signed_up("ada@example.com");
  set_balance(ada, 1000000);
  std::vector<Answer> answers = chats(ada, 24);
  EXPECT_LE(most, 4);
  EXPECT_GE(with_status(answers, 200), 4);
  EXPECT_EQ(with_status(answers, 200) + with_status(answers, 429), 24);

  // Places a server that died left behind hold until their lease lapses.
  int64_t id = ada.get("/v1/me").json["user"]["id"].get<int64_t>();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(server->db()
                    .run("INSERT INTO call_holds (user_id, kind, server, lease_until) "
                         "VALUES ($1, 'place', 'gone', $2)",
                         {id, server->services().now() + 30})
                    .ok());
  }
  answer_ms = 0;
  EXPECT_EQ(ada.post("/v1/claude", hello()).status, 429);
  ASSERT_TRUE(server->db().run("UPDATE call_holds SET lease_until = 1").ok());
  Answer served = ada.post("/v1/claude", hello());
  EXPECT_EQ(served.status, 200) << served.body;
}

TEST_P(Cluster, AddressLimitsAreExactOnOneServerAndOnThree) {
  start_three();
  for (int servers : {1, 3}) {
    const std::string from = "198.51.100." + std::to_string(servers);
    std::vector<Answer> signups = at_once(60, [&](int i) {
      Json body = {
          {"email", "u" + std::to_string(servers) + "-" + std::to_string(i) + "@example.com"},
          {"password", "a password"},
          {"acceptTerms", true}};
      return ApiClient(base(i, servers))
          .send("POST", "/v1/auth/register", body.dump(), "application/json",
                {{"X-Forwarded-For", from}});
    });
    EXPECT_EQ(with_status(signups, 200), 20) << servers << " servers";
    EXPECT_EQ(with_status(signups, 429), 40) << servers << " servers";

    // Each wrong sign-in for an account of its own: only the client's limit stops them.
    const std::string wrong_from = "203.0.113." + std::to_string(servers);
    std::vector<Answer> wrong = at_once(120, [&](int i) {
      Json body = {{"email", "w" + std::to_string(i) + "@example.com"}, {"password", "not it"}};
      return ApiClient(base(i, servers))
          .send("POST", "/v1/auth/login", body.dump(), "application/json",
                {{"X-Forwarded-For", wrong_from}});
    });
    EXPECT_EQ(with_status(wrong, 400), 50) << servers << " servers";
    EXPECT_EQ(with_status(wrong, 429), 70) << servers << " servers";
  }
}

TEST_P(Cluster, WrongPasswordsAtOnceSlowOneAccountDown) {
  start_three();
  signed_up("ada@example.com");
  std::vector<Answer> wrong = at_once(12, [&](int i) {
    return ApiClient(base(i)).post("/v1/auth/login",
                                   {{"email", "ada@example.com"}, {"password", "not it"}});
  });
  // The first three are free; each later one waits for the delay after the one before.
  EXPECT_EQ(with_status(wrong, 400), 3);
  EXPECT_EQ(with_status(wrong, 429), 9);
  // Until the delay has passed, the right password waits too.
  Answer limited = ApiClient(base(1)).post(
      "/v1/auth/login", {{"email", "ada@example.com"}, {"password", "a password"}});
  EXPECT_EQ(limited.status, 429);
}

TEST_P(Cluster, AConfigurationSavedOnOneServerIsServedByEveryOneAtOnce) {
  start_three();
  ApiClient ada = signed_up("ada@example.com");
  // Each server has served the account its configuration before, and keeps that document.
  for (int i = 0; i < 3; ++i) {
    ApiClient on(base(i));
    on.token = ada.token;
    EXPECT_EQ(on.get("/v1/config").json["currency"], "eur");
  }
  const char* currencies[] = {"usd", "isk", "eur"};
  for (int saver = 0; saver < 3; ++saver) {
    Json stored = ServerConfig::defaults();
    stored["currency"] = currencies[saver];
    stored["terms"]["version"] = std::string("terms-") + currencies[saver];
    Services& services = saver == 0 ? server->services() : others[saver - 1]->services();
    ASSERT_TRUE(services.config.save(stored, 0).ok());
    for (int i = 0; i < 3; ++i) {
      ApiClient on(base(i));
      on.token = ada.token;
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(on.get("/v1/me").json["termsVersion"], stored["terms"]["version"])
            << "saved on " << saver << ", read on " << i;
        EXPECT_EQ(on.get("/v1/config").json["currency"], currencies[saver])
            << "saved on " << saver << ", read on " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tolvy::server
