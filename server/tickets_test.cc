// Support tickets between users and support, on both storage engines.
#include <gtest/gtest.h>

#include <string>

#include "server/api_fixture.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;

class Tickets : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    start();
    user = signed_up("ada@example.com");
    boss = signed_up("boss@example.com");
    ASSERT_NO_FATAL_FAILURE(make_admin("boss@example.com"));
  }

  int64_t open_ticket(const ApiClient& c, const std::string& subject = "Voice doesn't work") {
    Answer made = c.post("/v1/tickets", {{"subject", subject},
                                         {"body", "It stopped after the update."},
                                         {"meta", {{"version", "0.4.1"}, {"lang", "en"}}}});
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json.value("id", int64_t{0});
  }

  static std::string path(int64_t id, const std::string& tail = "") {
    return "/v1/tickets/" + std::to_string(id) + tail;
  }
  static std::string admin_path(int64_t id, const std::string& tail = "") {
    return "/v1/admin" + path(id, tail).substr(3);
  }

  ApiClient user{""}, boss{""};
};

TEST_P(Tickets, ThreadBetweenUserAndSupportKeepsEachSidesReadMark) {
  int64_t id = open_ticket(user);
  ASSERT_GT(id, 0);

  Answer mine = user.get("/v1/tickets");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json["unread"], 0);
  ASSERT_EQ(mine.json["tickets"].size(), 1u);
  EXPECT_EQ(mine.json["tickets"][0]["status"], "open");
  EXPECT_EQ(mine.json["tickets"][0]["unread"], false);

  Answer queue = boss.get("/v1/admin/tickets?status=open");
  EXPECT_EQ(queue.json["open"], 1);
  ASSERT_EQ(queue.json["tickets"].size(), 1u);
  EXPECT_EQ(queue.json["tickets"][0]["email"], "ada@example.com");
  EXPECT_EQ(queue.json["tickets"][0]["unread"], true);

  Answer seen = boss.get(admin_path(id));
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.json["email"], "ada@example.com");
  EXPECT_EQ(seen.json["meta"], (Json{{"version", "0.4.1"}, {"lang", "en"}}));
  ASSERT_EQ(seen.json["messages"].size(), 1u);
  EXPECT_EQ(seen.json["messages"][0]["author"], "user");
  EXPECT_EQ(boss.get("/v1/admin/tickets").json["tickets"][0]["unread"], false);

  Answer answered =
      boss.post(admin_path(id, "/messages"), {{"body", "Try again now."}, {"close", false}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  mine = user.get("/v1/tickets");
  EXPECT_EQ(mine.json["unread"], 1);
  EXPECT_EQ(mine.json["tickets"][0]["status"], "answered");
  EXPECT_EQ(boss.get("/v1/admin/tickets").json["open"], 0);

  Answer thread = user.get(path(id));
  ASSERT_EQ(thread.status, 200);
  EXPECT_FALSE(thread.json.contains("email"));
  EXPECT_FALSE(thread.json.contains("meta"));
  ASSERT_EQ(thread.json["messages"].size(), 2u);
  EXPECT_EQ(thread.json["messages"][1]["author"], "admin");
  EXPECT_EQ(thread.json["messages"][1]["body"], "Try again now.");
  EXPECT_EQ(user.get("/v1/tickets").json["unread"], 0);

  // The user's answer puts the ticket back in support's queue.
  ASSERT_EQ(user.post(path(id, "/messages"), {{"body", "  Still silent.  "}}).status, 200);
  Answer back = boss.get(admin_path(id));
  EXPECT_EQ(back.json["status"], "open");
  EXPECT_EQ(back.json["messages"][2]["body"], "Still silent.");
}

TEST_P(Tickets, AnotherUsersTicketIsNotThere) {
  int64_t id = open_ticket(user);
  ApiClient other = signed_up("eve@example.com");
  for (const Answer& answer :
       {other.get(path(id)), other.post(path(id, "/messages"), {{"body", "mine now"}}),
        other.get("/v1/tickets/abc"), user.get(path(id + 100))}) {
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.json["code"], "ticket_not_found");
    EXPECT_FALSE(answer.json.contains("message"));  // else the page reads a missing route
  }
  EXPECT_TRUE(other.get("/v1/tickets").json["tickets"].empty());
  EXPECT_EQ(boss.get(admin_path(id)).json["messages"].size(), 1u);

  for (const Answer& answer :
       {other.get("/v1/admin/tickets"), other.get(admin_path(id)),
        other.post(admin_path(id, "/messages"), {{"body", "x"}, {"close", true}}),
        other.send("PATCH", admin_path(id), R"({"status":"closed"})")}) {
    EXPECT_EQ(answer.status, 403) << answer.body;
  }
  EXPECT_EQ(client().get("/v1/tickets").status, 401);
  EXPECT_EQ(boss.get(admin_path(id)).json["status"], "open");
}

TEST_P(Tickets, ClosedTicketRefusesTheUserButNotSupport) {
  int64_t id = open_ticket(user);
  ASSERT_EQ(boss.post(admin_path(id, "/messages"), {{"body", "Fixed."}, {"close", true}}).status,
            200);
  EXPECT_EQ(user.get(path(id)).json["status"], "closed");

  Answer refused = user.post(path(id, "/messages"), {{"body", "One more thing"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json["code"], "ticket_closed");
  EXPECT_EQ(refused.json["error"],
            "This ticket is closed. Create a new one if you need more help.");
  EXPECT_EQ(user.get(path(id)).json["messages"].size(), 2u);

  ASSERT_EQ(
      boss.post(admin_path(id, "/messages"), {{"body", "Reopened."}, {"close", false}}).status,
      200);
  EXPECT_EQ(user.get(path(id)).json["status"], "answered");

  EXPECT_EQ(boss.send("PATCH", admin_path(id), R"({"status":"closed"})").status, 200);
  EXPECT_EQ(boss.get("/v1/admin/tickets?status=closed").json["tickets"].size(), 1u);
  EXPECT_TRUE(boss.get("/v1/admin/tickets?status=answered").json["tickets"].empty());
  EXPECT_EQ(boss.send("PATCH", admin_path(id), R"({"status":"open"})").status, 200);
  EXPECT_EQ(boss.get("/v1/admin/tickets").json["open"], 1);

  EXPECT_EQ(boss.send("PATCH", admin_path(id), R"({"status":"answered"})").status, 400);
  EXPECT_EQ(boss.send("PATCH", admin_path(id + 9), R"({"status":"open"})").status, 404);
  EXPECT_EQ(boss.get("/v1/admin/tickets?status=pending").status, 400);
}

TEST_P(Tickets, BadInputIsRefusedAndNothingIsStored) {
  std::string at_limit;
  for (int i = 0; i < 160; ++i) at_limit += "ð";  // characters, not bytes, are counted
  struct Case {
    Json body;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {{{"subject", "   "}, {"body", "text"}}, "empty_subject"},
           {{{"subject", at_limit + "x"}, {"body", "text"}}, "subject_too_long"},
           {{{"subject", "Hi"}, {"body", " \n "}}, "empty_message"},
           {{{"subject", "Hi"}, {"body", std::string(20001, 'a')}}, "message_too_long"},
           {{{"subject", "Hi"}, {"body", "text"}, {"meta", {{"version", 4}}}}, "bad_meta"},
           {{{"subject", "Hi"}, {"body", "text"}, {"meta", {{"platform", std::string(201, 'p')}}}},
            "bad_meta"},
           {{{"subject", "Hi"}, {"body", "text"}, {"meta", "0.4.1"}}, "bad_field"},
           {{{"subject", "Hi"}, {"body", "text"}, {"status", "closed"}}, "unknown_field"},
       }) {
    Answer answer = user.post("/v1/tickets", c.body);
    EXPECT_EQ(answer.status, 400) << c.body.dump().substr(0, 80);
    EXPECT_EQ(answer.json["code"], c.code) << answer.body;
  }
  EXPECT_TRUE(user.get("/v1/tickets").json["tickets"].empty());

  EXPECT_GT(open_ticket(user, at_limit), 0);
  int64_t id = user.get("/v1/tickets").json["tickets"][0]["id"];
  Answer long_reply = user.post(path(id, "/messages"), {{"body", std::string(20001, 'a')}});
  EXPECT_EQ(long_reply.json["code"], "message_too_long");
  EXPECT_EQ(boss.post(admin_path(id, "/messages"), {{"body", ""}}).json["code"], "empty_message");
  EXPECT_EQ(boss.get(admin_path(id)).json["messages"].size(), 1u);
}

TOLVY_API_SUITE(Tickets);

}  // namespace
}  // namespace tolvy::server
