// What one signed-in account may make the server do: nested bodies, large bodies, concurrent
// metered calls, rows and pages, on both storage engines.
#include <gtest/gtest.h>

#include <string>

#include "server/api_fixture.h"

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

}  // namespace
}  // namespace tolvy::server
