// What one signed-in account may make the server do: nested bodies, large bodies, concurrent
// metered calls, rows and pages, on both storage engines.
#include <gtest/gtest.h>

#include <string>

#include "server/testing/api_fixture.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;

// A list nested `levels` deep around a number.
std::string nested(size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

class Nesting : public ApiTest {};
TOLVY_API_SUITE(Nesting);

TEST_P(Nesting, TooDeepIsRefusedOnEveryRouteAndTheServerLives) {
  // Set, so that the model route reads its body; nothing is listening there.
  settings.model_api_key = "a key";
  settings.model_api_url = "http://127.0.0.1:1";
  start();
  ApiClient admin = signed_up("admin@example.com");
  make_admin("admin@example.com");
  ApiClient user = signed_up("user@example.com");

  // Deep enough to overflow a worker's stack were it copied or written recursively, small
  // enough for every route's body limit.
  const std::string deep = nested(30000);
  struct Case {
    const char* name;
    bool as_admin;
    std::string method, path, body;
  };
  const Case cases[] = {
      {"sync state items", false, "PUT", "/v1/sync/state",
       R"({"deviceId":"d","items":[)" + deep + "]}"},
      {"sync state item data", false, "PUT", "/v1/sync/state",
       R"({"deviceId":"d","items":[{"kind":"bots","key":"k","updatedAt":1,"data":)" + deep + "}]}"},
      {"sync memory items", false, "POST", "/v1/sync/memory", R"({"items":[)" + deep + "]}"},
      {"model system", false, "POST", "/v1/claude",
       R"({"level":"fast","messages":[],"system":)" + deep + "}"},
      {"model tools", false, "POST", "/v1/claude",
       R"({"level":"fast","messages":[],"tools":)" + deep + "}"},
      {"model message", false, "POST", "/v1/claude",
       R"({"level":"fast","messages":[{"role":"user","content":)" + deep + "}]}"},
      {"ticket meta", false, "POST", "/v1/tickets",
       R"({"subject":"s","body":"b","meta":{"a":)" + deep + "}}"},
      {"ticket message", false, "POST", "/v1/tickets/1/messages", R"({"body":)" + deep + "}"},
      {"task body", false, "POST", "/v1/devices/tasks",
       R"({"from":"a","to":"b","bot":"Max","body":)" + deep + "}"},
      {"task result", false, "POST", "/v1/devices/tasks/1/result",
       R"({"deviceId":"b","ok":true,"result":)" + deep + "}"},
      {"heartbeat", false, "POST", "/v1/devices/heartbeat", R"({"deviceId":)" + deep + "}"},
      {"speech", false, "POST", "/v1/tts", R"({"text":)" + deep + "}"},
      {"configuration", true, "PUT", "/v1/admin/config", R"({"version":1,"x":)" + deep + "}"},
      {"credits", true, "POST", "/v1/admin/users/1/credits", R"({"credits":)" + deep + "}"},
      {"bare", false, "POST", "/v1/account/password", deep},
  };
  for (const Case& c : cases) {
    const ApiClient& as = c.as_admin ? admin : user;
    Answer answer = as.send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json.value("code", ""), "too_deep") << c.name;
    EXPECT_NE(answer.json.value("error", "").find("512"), std::string::npos) << c.name;
  }
  EXPECT_EQ(user.get("/v1/me").status, 200);
  EXPECT_EQ(credits(user), 200);  // the model route charged nothing for what it refused

  // At the bound a value is taken as it stands.
  Answer kept = user.send("PUT", "/v1/sync/state",
                          R"({"deviceId":"d","items":[{"kind":"bots","key":"k","updatedAt":1,)"
                          R"("data":"x"}],"x":)" +
                              nested(510) + "}");
  EXPECT_EQ(kept.json.value("code", ""), "unknown_field") << kept.body;
}

class Rows : public ApiTest {};
TOLVY_API_SUITE(Rows);

TEST_P(Rows, EachAccountKeepsBoundedRows) {
  settings.max_devices_per_account = 2;
  settings.max_open_tickets = 2;
  settings.max_ticket_messages = 3;
  settings.google_client_id = "client-id";
  settings.google_client_secret = "client-secret";
  settings.google_token_key = std::string(64, 'a');
  start();
  ApiClient ada = signed_up("ada@example.com");
  ApiClient bob = signed_up("bob@example.com");
  auto beat = [](const ApiClient& c, const std::string& device) {
    return c.post("/v1/devices/heartbeat", {{"deviceId", device}, {"name", "PC"}});
  };
  auto ticket = [](const ApiClient& c) {
    return c.post("/v1/tickets", {{"subject", "Help"}, {"body", "It broke."}});
  };
  EXPECT_EQ(beat(ada, "pc-1").status, 200);
  EXPECT_EQ(beat(ada, "pc-2").status, 200);
  int64_t first = ticket(ada).json["id"];
  EXPECT_EQ(ticket(ada).status, 200);
  std::string messages = "/v1/tickets/" + std::to_string(first) + "/messages";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ada.post(messages, {{"body", "More."}}).status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ada.post("/v1/google/start", {{"services", {"gmail"}}}).status, 200);
  }

  struct Case {
    const char* name;
    Answer answer;
    int status;
    const char* code;
  } cases[] = {
      {"a third computer", beat(ada, "pc-3"), 409, "too_many_devices"},
      {"a third open ticket", ticket(ada), 409, "too_many_tickets"},
      {"a fourth message", ada.post(messages, {{"body", "Again."}}), 409, "ticket_full"},
      {"a sixth waiting sign-in", ada.post("/v1/google/start", {{"services", {"gmail"}}}), 429,
       "too_many_sign_ins"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    EXPECT_EQ(c.answer.json.value("code", ""), c.code) << c.name;
  }
  // Known computers still report; other accounts have their own rows.
  EXPECT_EQ(beat(ada, "pc-1").status, 200);
  EXPECT_EQ(beat(bob, "pc-3").status, 200);
  EXPECT_EQ(ticket(bob).status, 200);
  // A computer unseen for 30 days makes room.
  ASSERT_TRUE(server->db().run("UPDATE devices SET last_seen = 0 WHERE device_id = 'pc-2'").ok());
  EXPECT_EQ(beat(ada, "pc-3").status, 200);
}

TEST_P(Rows, EachAccountsTasksAndTicketsAreBoundedInCountAndBytes) {
  settings.max_waiting_tasks = 3;
  settings.max_task_mb = 1;
  settings.max_ticket_mb = 1;
  start();
  ApiClient ada = signed_up("ada@example.com");
  for (const char* device : {"pc-1", "pc-2"}) {
    ASSERT_EQ(ada.post("/v1/devices/heartbeat", {{"deviceId", device}, {"name", "PC"}}).status,
              200);
  }
  auto send = [&](const std::string& body) {
    return ada.post("/v1/devices/tasks",
                    {{"from", "pc-1"}, {"to", "pc-2"}, {"bot", "Max"}, {"body", body}});
  };
  // The receiving computer takes what waits and answers each with `result`.
  auto finish_all = [&](const std::string& result) {
    Answer inbox = ada.get("/v1/devices/tasks/inbox?deviceId=pc-2");
    ASSERT_EQ(inbox.status, 200) << inbox.body;
    for (const Json& task : inbox.json["tasks"]) {
      std::string path = "/v1/devices/tasks/" + task["id"].get<std::string>() + "/result";
      ASSERT_EQ(ada.post(path, {{"deviceId", "pc-2"}, {"ok", true}, {"result", result}}).status,
                200);
    }
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("Do it").status, 200);
  Answer waiting = send("Do it");
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.json.value("code", ""), "too_many_tasks");
  finish_all("Done");
  // Finished tasks are kept a day with their results, and count in bytes.
  std::string big_task, big_result;
  for (int i = 0; i < 20000; ++i) big_task += "\xc3\xb0";     // 40,000 bytes
  for (int i = 0; i < 100000; ++i) big_result += "\xc3\xb0";  // 200,000 bytes
  int sent = 0;
  Answer full;
  for (; sent < 10; ++sent) {
    full = send(big_task);
    if (full.status != 200) break;
    finish_all(big_result);
  }
  EXPECT_EQ(sent, 5);  // the sixth would pass 1 MiB
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.json.value("code", ""), "tasks_too_large");

  std::string long_message;
  for (int i = 0; i < 20000; ++i) long_message += "\xe2\x82\xac";  // 60,000 bytes
  Answer ticket = ada.post("/v1/tickets", {{"subject", "Help"}, {"body", long_message}});
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  std::string messages =
      "/v1/tickets/" + std::to_string(ticket.json["id"].get<int64_t>()) + "/messages";
  int written = 1;
  Answer refused;
  for (; written < 30; ++written) {
    refused = ada.post(messages, {{"body", long_message}});
    if (refused.status != 200) break;
  }
  EXPECT_EQ(written, 17);  // 17 of 60,000 bytes fit in 1 MiB
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.json.value("code", ""), "tickets_too_large");
  EXPECT_EQ(ada.post("/v1/tickets", {{"subject", "More"}, {"body", long_message}}).status, 413);
  // Each account has its own room.
  EXPECT_EQ(
      signed_up("bob@example.com").post("/v1/tickets", {{"subject", "Hi"}, {"body", "x"}}).status,
      200);
}

TEST_P(Rows, SignUpsCountAnIpv6NetworkByItsSlash64BehindATrustedProxy) {
  settings.trusted_proxies = {"127.0.0.0/8"};
  start();
  auto sign_up = [&](int n, const std::string& forwarded) {
    Json body = {{"email", "u" + std::to_string(n) + "@example.com"},
                 {"password", "a password"},
                 {"acceptTerms", true}};
    return client()
        .send("POST", "/v1/auth/register", body.dump(), "application/json",
              {{"X-Forwarded-For", forwarded}})
        .status;
  };
  // Twenty an hour from one /64, each from an address of its own.
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(sign_up(n, "2001:db8:1:2::" + std::to_string(n + 1)), 200) << n;
  }
  EXPECT_EQ(sign_up(20, "2001:db8:1:2:ffff::1"), 429);
  // What the client itself put in front of the proxy's entry changes nothing.
  EXPECT_EQ(sign_up(21, "2001:db8:9::1, 2001:db8:1:2::77"), 429);
  EXPECT_EQ(sign_up(22, "2001:db8:1:3::1"), 200);
  EXPECT_EQ(sign_up(23, "198.51.100.7"), 200);
}

}  // namespace
}  // namespace tolvy::server
