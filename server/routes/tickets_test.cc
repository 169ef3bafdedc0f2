// Support tickets between users and support, on both storage engines.
#include <gtest/gtest.h>

#include <string>

#include "server/testing/api_fixture.h"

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

class TicketCalls : public CallTest {
 protected:
  void SetUp() override {
    settings.max_open_tickets = 2;
    settings.max_ticket_messages = 3;
    ASSERT_NO_FATAL_FAILURE(open());
    ada = calls->sign_up("ada@example.com");
    boss = calls->sign_up("boss@example.com", "admin");
  }

  int64_t create(const testing::Caller& who) {
    Answer made = calls->call("POST", "/v1/tickets", who, {{"subject", "Help"}, {"body", "Hi."}});
    return made.status == 200 ? made.json.value("id", int64_t{0}) : 0;
  }
  Answer write(const testing::Caller& who, int64_t id, bool close = false) {
    bool support = who.id == boss.id;
    Json body = {{"body", "More."}};
    if (support) body["close"] = close;
    return calls->call(
        "POST",
        (support ? "/v1/admin/tickets/" : "/v1/tickets/") + std::to_string(id) + "/messages", who,
        body);
  }
  Json ticket(int64_t id) {
    return calls->call("GET", "/v1/admin/tickets/" + std::to_string(id), boss).json;
  }

  testing::Caller ada, boss;
};
TOLVY_API_SUITE(TicketCalls);

TEST_P(TicketCalls, EachWriterMovesTheStatusTheWayItMay) {
  struct Case {
    const char* name;
    const char* before;
    bool support;
    bool close;
    int status;
    const char* after;
  } cases[] = {
      {"user on open", "open", false, false, 200, "open"},
      {"user on answered", "answered", false, false, 200, "open"},
      {"user on closed", "closed", false, false, 409, "closed"},
      {"support answers", "open", true, false, 200, "answered"},
      {"support closes", "open", true, true, 200, "closed"},
      {"support on closed", "closed", true, false, 200, "answered"},
  };
  for (const Case& c : cases) {
    int64_t id = create(ada);
    ASSERT_GT(id, 0) << c.name;
    ASSERT_TRUE(
        calls->db().run("UPDATE tickets SET status = $2 WHERE id = $1", {id, c.before}).ok());
    Answer answer = write(c.support ? boss : ada, id, c.close);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    Json after = ticket(id);
    EXPECT_EQ(after["status"], c.after) << c.name;
    EXPECT_EQ(after["messages"].size(), c.status == 200 ? 2u : 1u) << c.name;
    // A written ticket is unread on the other side only.
    Json mine = calls->call("GET", "/v1/tickets", ada).json["tickets"][0];
    EXPECT_EQ(mine["unread"], c.support && c.status == 200) << c.name;
    ASSERT_TRUE(calls->db().run("UPDATE tickets SET status = 'closed' WHERE id = $1", {id}).ok());
  }
}

TEST_P(TicketCalls, OpenTicketsAndAUsersThreadAreBoundedAndARefusalChangesNothing) {
  int64_t first = create(ada);
  ASSERT_GT(create(ada), 0);
  Answer third = calls->call("POST", "/v1/tickets", ada, {{"subject", "Help"}, {"body", "Hi."}});
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(third.json["error"],
            "You already have 2 open tickets. Wait for an answer, or close one, before you create "
            "another.");
  // A closed ticket makes room; an answered one still counts.
  ASSERT_EQ(write(boss, first).status, 200);
  EXPECT_EQ(create(ada), 0);
  ASSERT_EQ(calls
                ->call("PATCH", "/v1/admin/tickets/" + std::to_string(first), boss,
                       Json{{"status", "closed"}})
                .status,
            200);
  int64_t last = create(ada);
  ASSERT_GT(last, 0);

  // Three messages with support's answer: the user's next is refused and leaves the ticket as
  // support left it, read.
  ASSERT_EQ(write(ada, last).status, 200);
  ASSERT_EQ(write(boss, last).status, 200);
  ticket(last);
  Answer full = write(ada, last);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json["code"], "ticket_full");
  Json queue = calls->call("GET", "/v1/admin/tickets?status=answered", boss).json;
  ASSERT_EQ(queue["tickets"].size(), 1u);
  EXPECT_EQ(queue["tickets"][0]["unread"], false);
  EXPECT_EQ(ticket(last)["messages"].size(), 3u);
  // Support may always answer.
  EXPECT_EQ(write(boss, last).status, 200);
  EXPECT_EQ(ticket(last)["messages"].size(), 4u);
}

}  // namespace
}  // namespace tolvy::server
