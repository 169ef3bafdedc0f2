// The administrators' routes on both storage engines: who gets in, the configuration check, the
// server's keys and users' credits.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;

class Admin : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.google_token_key = std::string(64, 'c');
    settings.model_api_url = provider.base();
    provider.on("POST", "/v1/messages", [this](const SeenRequest&) { return model_answer; });
    start();
    user = signed_up("ada@example.com");
    boss = signed_up("boss@example.com");
    ASSERT_NO_FATAL_FAILURE(make_admin("boss@example.com"));
  }

  // The server first: its workers hold connections to the stand-in.
  void TearDown() override { server.reset(); }

  Answer put(const ApiClient& c, const std::string& path, const Json& body) const {
    return c.send("PUT", path, body.dump());
  }

  int64_t id_of(const ApiClient& c) const {
    return c.get("/v1/me").json["user"].value("id", int64_t{0});
  }

  static std::string credits_path(int64_t id) {
    return "/v1/admin/users/" + std::to_string(id) + "/credits";
  }

  Answer chat(const ApiClient& c) const {
    return c.post("/v1/claude",
                  {{"system", "You are Tolvy."},
                   {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})},
                   {"tools", Json::array()},
                   {"purpose", "chat"}});
  }

  FakeUpstream provider;
  FakeAnswer model_answer{200, Json{{"id", "msg_1"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"content", Json::array({{{"type", "text"}, {"text", "Hi"}}})},
                                    {"stop_reason", "end_turn"},
                                    {"usage", {{"input_tokens", 10000}, {"output_tokens", 1000}}}}
                                   .dump()};
  ApiClient user{""}, boss{""};
};

TEST_P(Admin, EveryAdministratorRouteRefusesOthers) {
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/v1/admin/status"},
      {"GET", "/v1/admin/secrets"},
      {"PUT", "/v1/admin/secrets"},
      {"GET", "/v1/admin/google"},
      {"GET", "/v1/admin/config"},
      {"PUT", "/v1/admin/config"},
      {"GET", "/v1/admin/users"},
      {"PUT", "/v1/admin/users/1/credits"},
      {"POST", "/v1/admin/users/1/credits"},
      {"GET", "/v1/admin/tickets"},
      {"GET", "/v1/admin/tickets/1"},
      {"PATCH", "/v1/admin/tickets/1"},
      {"POST", "/v1/admin/tickets/1/messages"},
  };
  ApiClient nobody = client();
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    Answer anonymous = nobody.send(route.method, route.path, "{}");
    EXPECT_EQ(anonymous.status, 401);
    Answer refused = user.send(route.method, route.path, "{}");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json.value("code", ""), "forbidden");
  }
}

TEST_P(Admin, ConfigurationIsCheckedWholeBeforeItIsSaved) {
  Json stored = boss.get("/v1/admin/config").json;
  ASSERT_TRUE(stored.is_object());
  const struct {
    const char* what;
    std::function<void(Json&)> spoil;
    const char* names;  // what the message must name
  } cases[] = {
      {"markup below 1", [](Json& d) { d["markup"] = 0.5; }, "markup"},
      {"markup as text", [](Json& d) { d["markup"] = "1.5"; }, "markup"},
      {"negative starter credit", [](Json& d) { d["signupCredits"] = -5; }, "signupCredits"},
      {"fractional starter credit", [](Json& d) { d["signupCredits"] = 2.5; }, "signupCredits"},
      {"currency of four letters", [](Json& d) { d["currency"] = "euro"; }, "currency"},
      {"currency with a digit", [](Json& d) { d["currency"] = "eu1"; }, "currency"},
      {"negative price", [](Json& d) { d["packs"][0]["amount"] = -100; }, "packs[1].amount"},
      {"price in units", [](Json& d) { d["plans"][1]["amount"] = 19.9; }, "plans[2].amount"},
      {"credits missing", [](Json& d) { d["packs"][1].erase("credits"); }, "packs[2].credits"},
      {"feature not a text",
       [](Json& d) {
         d["plans"][0]["features"] = {1, 2};
       },
       "plans[1].features[1]"},
      {"plans not a list",
       [](Json& d) {
         d["plans"] = {{"name", "Pro"}};
       },
       "plans"},
      {"unknown effort", [](Json& d) { d["effort"] = "max"; }, "effort"},
      {"unknown speech", [](Json& d) { d["tts"]["provider"] = "espeak"; }, "tts.provider"},
      {"unknown default power", [](Json& d) { d["defaults"]["aiLevel"] = "huge"; },
       "defaults.aiLevel"},
      {"no model", [](Json& d) { d["model"] = ""; }, "model"},
      {"long announcement", [](Json& d) { d["announcement"] = std::string(1001, 'a'); },
       "announcement"},
      {"bot without a name",
       [](Json& d) {
         d["bots"] = Json::array({{{"id", "b1"}, {"symbol", "🤖"}}});
       },
       "bots[1].name"},
      {"two bots of one id",
       [](Json& d) {
         d["bots"] =
             Json::array({{{"id", "b1"}, {"name", "One"}}, {{"id", "b1"}, {"name", "Two"}}});
       },
       "bots[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = stored;
    c.spoil(doc);
    Answer refused = put(boss, "/v1/admin/config", doc);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json.value("code", ""), "bad_config");
    EXPECT_NE(refused.json.value("error", "").find(c.names), std::string::npos) << refused.body;
  }
  EXPECT_EQ(put(boss, "/v1/admin/config", Json::array()).status, 400);
  EXPECT_EQ(boss.send("PUT", "/v1/admin/config", "{\"model\": ").status, 400);
  // A document too large for the route is refused before it is read.
  Json huge = stored;
  huge["promptAddon"] = std::string(5 << 20, 'a');
  EXPECT_EQ(put(boss, "/v1/admin/config", huge).status, 413);

  EXPECT_EQ(boss.get("/v1/admin/config").json, stored);
  EXPECT_EQ(user.get("/v1/config").status, 200);
}

TEST_P(Admin, SavedConfigurationReachesEveryUser) {
  Json doc = boss.get("/v1/admin/config").json;
  doc["announcement"] = "Maintenance on Sunday";
  doc["currency"] = "USD";  // kept as sent; users read it lower-cased
  doc["packs"][0]["amount"] = 1250;
  doc["signupCredits"] = nullptr;
  doc["bots"] = Json::array({{{"id", "shared-1"}, {"name", "Helper"}, {"fromAdmin", true}}});
  doc["somethingNew"] = {{"kept", true}};
  Json read_at = doc;
  Answer saved = put(boss, "/v1/admin/config", doc);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Saved against the version it was read at, and answered with the next.
  doc.erase("configVersion");
  doc["configVersion"] = read_at["configVersion"].get<int64_t>() + 1;
  EXPECT_EQ(saved.json, doc);
  EXPECT_EQ(boss.get("/v1/admin/config").json, doc);

  // A second administrator's save against the version before is refused and changes nothing.
  read_at["announcement"] = "Something else";
  Answer late = put(boss, "/v1/admin/config", read_at);
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(late.json.value("code", ""), "config_conflict");
  EXPECT_EQ(boss.get("/v1/admin/config").json, doc);

  Json seen = user.get("/v1/config").json;
  EXPECT_EQ(seen["announcement"], "Maintenance on Sunday");
  EXPECT_EQ(seen["currency"], "usd");
  EXPECT_EQ(seen["packs"][0]["amount"], 1250);
  ASSERT_EQ(seen["bots"].size(), 1u);
  EXPECT_EQ(seen["bots"][0]["name"], "Helper");
}

TEST_P(Admin, KeysAreSealedAtRestNeverShownAndLiveAtOnce) {
  EXPECT_EQ(boss.get("/v1/admin/secrets").json, Json::object());
  EXPECT_EQ(chat(user).status, 503);  // no model key yet

  const std::string key = "sk-ant-live-key-0123456789";
  Answer set = put(boss, "/v1/admin/secrets", {{"anthropic", "  " + key + "\r\n"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json, (Json{{"anthropic", "set"}}));
  EXPECT_EQ(set.body.find(key), std::string::npos);
  EXPECT_EQ(boss.get("/v1/admin/secrets").body.find("sk-ant"), std::string::npos);
  EXPECT_EQ(boss.get("/v1/admin/status").json["keys"]["anthropic"], true);

  // The next call uses it, trimmed, without a restart.
  ASSERT_EQ(chat(user).status, 200);
  std::vector<SeenRequest> sent = provider.seen("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["x-api-key"], key);

  Result<SqlResult> rows = server->db().run("SELECT id, value FROM server_secrets");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].text(1).find(key), std::string::npos);
  if (GetParam() == Database::Engine::kSqlite) {
    std::ifstream file(server->settings().sqlite_path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    ASSERT_GT(bytes.str().size(), 0u);
    EXPECT_EQ(bytes.str().find(key), std::string::npos);
  }

  const struct {
    Json body;
    const char* code;
  } refused[] = {
      {{{"openai", "sk-\x01-bad"}}, "bad_key"}, {{{"openai", "sk-one\nsk-two"}}, "bad_key"},
      {{{"openai", "   "}}, "bad_key"},         {{{"openai", std::string(4097, 'k')}}, "bad_key"},
      {{{"openai", 42}}, "bad_field"},          {{{"mailgun", "key"}}, "unknown_field"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.dump());
    Answer answer = put(boss, "/v1/admin/secrets", r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json.value("code", ""), r.code);
  }
  // Nothing typed: nothing changes, and it is no failure.
  Answer empty = put(boss, "/v1/admin/secrets", Json::object());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json, (Json{{"anthropic", "set"}}));
}

TEST_P(Admin, EncodedSeparatorsNeverMakeARoutePath) {
  // A reverse proxy guarding "/v1/admin/" by its prefix sees what the router routes on.
  EXPECT_EQ(boss.get("/v1/admin/status").status, 200);
  for (const char* path :
       {"/v1%2fadmin%2fstatus", "/v1%2Fadmin%2Fstatus", "/v1/admin%2fstatus",
        "/v1%5cadmin%5cstatus", "/v1/%61dmin/status", "/v1/tickets/1%2f..", "/v1/tickets/1%5C2"}) {
    Answer answer = boss.get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.json.value("code", ""), "not_found") << path;
  }
}

TEST_P(Admin, StatusCountsUsageAndKeepsServiceErrors) {
  const FakeAnswer good = model_answer;
  ASSERT_EQ(put(boss, "/v1/admin/secrets", {{"anthropic", "sk-test"}}).status, 200);
  ASSERT_EQ(chat(user).status, 200);
  model_answer = {500, R"({"type":"error","error":{"type":"api_error","message":"overloaded"}})"};
  Answer failed = chat(user);
  ASSERT_EQ(failed.status, 502) << failed.body;

  Answer status = boss.get("/v1/admin/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json& s = status.json;
  EXPECT_EQ(s["users"]["total"], 2);
  EXPECT_EQ(s["users"]["active24h"], 1);
  EXPECT_EQ(s["users"]["subscribers"], 0);
  EXPECT_EQ(s["server"]["model"], "claude-opus-5");
  EXPECT_EQ(s["usage24h"]["calls"], 2);
  // 10,000 tokens in and 1,000 out at the best level: 15 credits of provider price, charged
  // with the markup as 23.
  EXPECT_NEAR(s["usage24h"]["costUsd"].get<double>(), 0.075, 1e-9);
  EXPECT_NEAR(s["usage24h"]["revenueUsd"].get<double>(), 0.115, 1e-9);
  EXPECT_EQ(s["usage30d"]["calls"], 2);
  EXPECT_EQ(s["creditsOutstanding"], 200 - 23 + 200);
  EXPECT_EQ(s["keys"].size(), 7u);
  EXPECT_EQ(s["keys"]["openai"], false);
  ASSERT_GE(s["serviceErrors"].size(), 1u);
  const Json& newest = s["serviceErrors"][0];
  EXPECT_EQ(newest["ref"], failed.json["ref"]);
  EXPECT_EQ(newest["userId"], id_of(user));
  EXPECT_NE(newest["message"].get<std::string>().find("overloaded"), std::string::npos);

  // A call that takes the balance below zero earns only the credits that were there.
  model_answer = good;
  ASSERT_EQ(put(boss, credits_path(id_of(user)), {{"credits", 3}, {"reason", "manual"}}).status,
            200);
  ASSERT_EQ(chat(user).status, 200);
  EXPECT_EQ(credits(user), 3 - 23);
  Json after = boss.get("/v1/admin/status").json;
  EXPECT_EQ(after["usage24h"]["calls"], 3);
  EXPECT_NEAR(after["usage24h"]["revenueUsd"].get<double>(), 0.115 + 3 * 0.005, 1e-9);
}

TEST_P(Admin, CreditsAreSetOrAddedAndConcurrentAdditionsAddUp) {
  int64_t ada = id_of(user);
  ASSERT_EQ(put(boss, credits_path(ada), {{"credits", 50}, {"reason", "manual"}}).status, 200);
  EXPECT_EQ(credits(user), 50);
  ASSERT_EQ(boss.post(credits_path(ada), {{"credits", -20}, {"reason", "manual"}}).status, 200);
  EXPECT_EQ(credits(user), 30);

  const struct {
    const char* method;
    Json body;
    int status;
    const char* code;
  } refused[] = {
      {"PUT", {{"credits", -1}}, 400, "bad_credits"},
      {"PUT", {{"credits", 3.5}}, 400, "bad_field"},
      {"PUT", {{"credits", 1e20}}, 400, "bad_field"},
      {"PUT", {{"credits", "12"}}, 400, "bad_field"},
      {"POST", {{"credits", -31}}, 400, "below_zero"},
      {"POST", {{"credits", 2'000'000'000'000}}, 400, "bad_credits"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.dump());
    Answer answer = boss.send(r.method, credits_path(ada), r.body.dump());
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(answer.json.value("code", ""), r.code);
  }
  EXPECT_EQ(credits(user), 30);
  EXPECT_EQ(put(boss, credits_path(999999), {{"credits", 5}}).status, 404);

  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(boss.post(credits_path(ada), {{"credits", 7}}).status, 200);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(credits(user), 30 + kThreads * kEach * 7);

  Answer users = boss.get("/v1/admin/users");
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.json.size(), 2u);
  EXPECT_EQ(users.json[0]["email"], "ada@example.com");
  EXPECT_EQ(users.json[0]["credits"], 30 + kThreads * kEach * 7);
  EXPECT_EQ(users.json[0]["plan"], nullptr);
  EXPECT_EQ(users.json[0]["unlimited"], false);
}

TOLVY_API_SUITE(Admin);

}  // namespace
}  // namespace tolvy::server
