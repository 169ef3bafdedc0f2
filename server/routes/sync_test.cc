// The user's computers, the tasks they send each other and the sync store, on both storage
// engines.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/core/crypto.h"
#include "server/testing/api_fixture.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;

class Devices : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.google_token_key = seal_key_hex(random_seal_key());
    start();
    ada = signed_up("ada@example.com");
    bob = signed_up("bob@example.com");
  }

  static Answer beat(const ApiClient& c, const std::string& device, const std::string& name) {
    return c.post("/v1/devices/heartbeat",
                  {{"deviceId", device}, {"name", name}, {"platform", "linux"}});
  }

  static Answer send(const ApiClient& c, const std::string& from, const std::string& to,
                     const std::string& body = "Open the weekly report") {
    return c.post("/v1/devices/tasks",
                  {{"from", from}, {"to", to}, {"body", body}, {"bot", "Max"}});
  }

  static Answer inbox(const ApiClient& c, const std::string& device) {
    return c.get("/v1/devices/tasks/inbox?deviceId=" + device);
  }

  static Answer put(const ApiClient& c, const std::string& device, const std::vector<Json>& items) {
    return c.send("PUT", "/v1/sync/state",
                  Json{{"deviceId", device}, {"items", Json(items)}}.dump());
  }

  static Json item(const std::string& kind, const std::string& key, const std::string& data) {
    return {{"kind", kind}, {"key", key}, {"data", data}, {"updatedAt", 1700000000000}};
  }

  static Json frame(const std::string& key, const std::string& text, double last_seen = 2) {
    return {{"key", key},    {"id", 7},          {"ts", 1.5},   {"lastSeen", last_seen},
            {"app", "Mail"}, {"title", "Inbox"}, {"text", text}};
  }

  // A lapsed lease, as if the time for the receiver to show it has the task had passed.
  void lapse_leases() {
    ASSERT_TRUE(server->db().run("UPDATE device_tasks SET lease_until = 0").ok());
  }

  // Ada's two computers, both online.
  void two_computers() {
    ASSERT_EQ(beat(ada, "pc-a", "Desk").status, 200);
    ASSERT_EQ(beat(ada, "pc-b", "Laptop").status, 200);
  }

  ApiClient ada{""}, bob{""};
};

TEST_P(Devices, HeartbeatListsTheUsersComputersAndTheActiveOne) {
  Answer first = beat(ada, "pc-a", "Desk");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["active"], "pc-a");  // the first to report
  EXPECT_EQ(first.json["activeName"], "Desk");
  EXPECT_EQ(first.json["pendingTasks"], 0);

  Answer second = beat(ada, "pc-b", "Laptop");
  EXPECT_EQ(second.json["active"], "pc-a");
  ASSERT_EQ(second.json["online"].size(), 2u);
  EXPECT_EQ(second.json["online"][1]["id"], "pc-b");
  EXPECT_EQ(second.json["online"][1]["name"], "Laptop");

  EXPECT_EQ(ada.post("/v1/devices/activate", {{"deviceId", "pc-b"}}).status, 200);
  Answer after = beat(ada, "pc-a", "Desk");
  EXPECT_EQ(after.json["active"], "pc-b");
  EXPECT_EQ(after.json["activeName"], "Laptop");

  // The same computer signed in as another user is that user's own, apart from Ada's.
  Answer other = beat(bob, "pc-a", "Shared");
  EXPECT_EQ(other.json["active"], "pc-a");
  ASSERT_EQ(other.json["online"].size(), 1u);
  EXPECT_EQ(other.json["online"][0]["name"], "Shared");

  // A computer that stopped reporting leaves the online list.
  ASSERT_TRUE(server->db().run("UPDATE devices SET last_seen = 0 WHERE device_id = 'pc-b'").ok());
  EXPECT_EQ(beat(ada, "pc-a", "Desk").json["online"].size(), 1u);
}

TEST_P(Devices, AnotherUsersComputerAndTaskAreRefused) {
  two_computers();
  Answer sent = send(ada, "pc-a", "pc-b");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string id = sent.json["id"];
  ASSERT_EQ(beat(bob, "pc-x", "Bob's").status, 200);

  struct Case {
    const char* what;
    Answer answer;
    const char* code;
  };
  const Case cases[] = {
      {"inbox of Ada's computer", inbox(bob, "pc-b"), "unknown_device"},
      {"activating Ada's computer", bob.post("/v1/devices/activate", {{"deviceId", "pc-a"}}),
       "unknown_device"},
      {"a task to Ada's computer", send(bob, "pc-x", "pc-b"), "unknown_target"},
      {"a task from Ada's computer", send(bob, "pc-a", "pc-x"), "unknown_device"},
      {"Ada's task's status", bob.get("/v1/devices/tasks/" + id), "task_not_found"},
      {"a result for Ada's task",
       bob.post("/v1/devices/tasks/" + id + "/result",
                {{"deviceId", "pc-b"}, {"ok", true}, {"result", "forged"}}),
       "task_not_found"},
      {"a result from the wrong computer",
       ada.post("/v1/devices/tasks/" + id + "/result",
                {{"deviceId", "pc-a"}, {"ok", true}, {"result", "forged"}}),
       "task_not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 404) << c.what << ": " << c.answer.body;
    EXPECT_EQ(c.answer.json.value("code", ""), c.code) << c.what;
  }
  // Nothing of that reached Ada's task.
  EXPECT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 1u);
  EXPECT_NE(ada.get("/v1/devices/tasks/" + id).json.value("status", ""), "done");
}

TEST_P(Devices, TaskIsHandedOutOnceAndAgainWhenItsAnswerWasLost) {
  two_computers();
  Answer sent = send(ada, "pc-a", "pc-b");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string id = sent.json["id"];
  EXPECT_TRUE(sent.json["stamp"].is_number());
  EXPECT_EQ(beat(ada, "pc-b", "Laptop").json["pendingTasks"], 1);

  Answer taken = inbox(ada, "pc-b");
  ASSERT_EQ(taken.json["tasks"].size(), 1u) << taken.body;
  EXPECT_EQ(taken.json["tasks"][0]["id"], id);
  EXPECT_EQ(taken.json["tasks"][0]["body"], "Open the weekly report");
  EXPECT_EQ(taken.json["tasks"][0]["bot"], "Max");
  EXPECT_EQ(taken.json["tasks"][0]["fromName"], "Desk");
  EXPECT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 0u);  // once
  EXPECT_EQ(inbox(ada, "pc-a").json["tasks"].size(), 0u);  // and only to its computer
  EXPECT_EQ(beat(ada, "pc-b", "Laptop").json["pendingTasks"], 0);

  // That answer never arrived: once the lease lapses the task is handed out again.
  lapse_leases();
  EXPECT_EQ(beat(ada, "pc-b", "Laptop").json["pendingTasks"], 1);
  ASSERT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 1u);

  // The computer shows it has the task by writing its live lines: no hand-out while they come.
  lapse_leases();
  ASSERT_EQ(put(ada, "pc-b", {item("live", "task-" + id, R"({"lines":[],"done":false})")}).status,
            200);
  EXPECT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 0u);

  EXPECT_EQ(ada.get("/v1/devices/tasks/" + id).json["status"], "running");
  Answer result = ada.post("/v1/devices/tasks/" + id + "/result",
                           {{"deviceId", "pc-b"}, {"ok", true}, {"result", "Opened it."}});
  ASSERT_EQ(result.status, 200) << result.body;
  Answer status = ada.get("/v1/devices/tasks/" + id);
  EXPECT_EQ(status.json["status"], "done");
  EXPECT_EQ(status.json["result"], "Opened it.");

  // A finished task stays finished: no hand-out, and a second answer changes nothing.
  lapse_leases();
  EXPECT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 0u);
  ada.post("/v1/devices/tasks/" + id + "/result",
           {{"deviceId", "pc-b"}, {"ok", false}, {"result", "again"}});
  EXPECT_EQ(ada.get("/v1/devices/tasks/" + id).json["result"], "Opened it.");

  // A task nobody took in time is no longer handed out, and its sender hears so.
  std::string late = send(ada, "pc-a", "pc-b").json["id"];
  ASSERT_TRUE(server->db().run("UPDATE device_tasks SET expires_at = 1").ok());
  EXPECT_EQ(inbox(ada, "pc-b").json["tasks"].size(), 0u);
  EXPECT_EQ(ada.get("/v1/devices/tasks/" + late).json["status"], "failed");

  // A day later a task and its live lines are dropped when the next task is sent.
  int64_t stored = ada.get("/v1/sync/usage").json["bytes"];
  ASSERT_TRUE(server->db().run("UPDATE device_tasks SET created_at = 1").ok());
  ASSERT_EQ(send(ada, "pc-a", "pc-b").status, 200);
  Result<SqlResult> left = server->db().run("SELECT COUNT(*) FROM device_tasks");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->rows[0].integer(0), 1);  // the new one
  EXPECT_EQ(ada.get("/v1/sync/state?since=0").json["items"].size(), 0u);
  EXPECT_LT(ada.get("/v1/sync/usage").json["bytes"].get<int64_t>(), stored);
}

TEST_P(Devices, TaskThatCannotBeSentIsRefusedWithAReason) {
  two_computers();
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"", 400, "empty_task"},
      {" \n\t ", 400, "empty_task"},
      {std::string(20001, 'x'), 400, "task_too_long"},
  };
  for (const Case& c : cases) {
    Answer refused = send(ada, "pc-a", "pc-b", c.body);
    EXPECT_EQ(refused.status, c.status) << c.body.size();
    EXPECT_EQ(refused.json.value("code", ""), c.code);
    EXPECT_FALSE(refused.json.value("error", "").empty());
  }
  EXPECT_EQ(send(ada, "pc-a", "pc-b", std::string(20000, 'x')).status, 200);

  ASSERT_TRUE(server->db().run("UPDATE devices SET last_seen = 0 WHERE device_id = 'pc-b'").ok());
  Answer offline = send(ada, "pc-a", "pc-b");
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(offline.json.value("code", ""), "device_offline");
}

TEST_P(Devices, SyncStateFollowsServerStampsPerUser) {
  Answer first =
      put(ada, "pc-a",
          {item("bots", "team", R"({"bots":[]})"), item("prefs", "all", R"({"lang":"en"})")});
  ASSERT_EQ(first.status, 200) << first.body;
  int64_t after_first = first.json["stamp"];

  Answer all = ada.get("/v1/sync/state?since=0");
  ASSERT_EQ(all.json["items"].size(), 2u);
  const Json& bots = all.json["items"][0];
  EXPECT_EQ(bots["kind"], "bots");
  EXPECT_EQ(bots["data"], R"({"bots":[]})");
  EXPECT_EQ(bots["deviceId"], "pc-a");
  EXPECT_EQ(bots["updatedAt"], 1700000000000);
  EXPECT_LT(bots["stamp"].get<int64_t>(), all.json["items"][1]["stamp"].get<int64_t>());
  EXPECT_EQ(all.json["items"][1]["stamp"], after_first);

  // A writer whose clock runs far behind is still found after the cursor.
  Json behind = item("bots", "team", R"({"bots":[1]})");
  behind["updatedAt"] = 5;
  int64_t changed = put(ada, "pc-b", {behind}).json["stamp"];
  EXPECT_GT(changed, after_first);
  Answer since = ada.get("/v1/sync/state?since=" + std::to_string(after_first));
  ASSERT_EQ(since.json["items"].size(), 1u);  // one current version per kind and key
  EXPECT_EQ(since.json["items"][0]["data"], R"({"bots":[1]})");
  EXPECT_EQ(since.json["items"][0]["deviceId"], "pc-b");
  EXPECT_EQ(ada.get("/v1/sync/state?since=0").json["items"].size(), 2u);

  // Another user sees none of it and cannot reach it by its key.
  EXPECT_EQ(bob.get("/v1/sync/state?since=0").json["items"].size(), 0u);
  ASSERT_EQ(put(bob, "pc-a", {item("bots", "team", "mine")}).status, 200);
  EXPECT_EQ(ada.get("/v1/sync/state?since=" + std::to_string(changed)).json["items"].size(), 0u);

  for (const Json& bad : {Json{{"kind", "bots"}, {"key", "team"}, {"updatedAt", 1}},
                          Json{{"kind", ""}, {"key", "team"}, {"data", "x"}, {"updatedAt", 1}},
                          Json{{"kind", "bots"}, {"key", "team"}, {"data", 3}, {"updatedAt", 1}},
                          Json{{"kind", "bots"}, {"key", "team"}, {"data", "x"}}}) {
    Answer refused = put(ada, "pc-a", {bad});
    EXPECT_EQ(refused.status, 400) << bad.dump();
    EXPECT_EQ(refused.json.value("code", ""), "bad_item");
  }
  EXPECT_EQ(ada.get("/v1/sync/state?since=x").status, 400);
}

TEST_P(Devices, StampsStrictlyIncreaseUnderConcurrentWriters) {
  // Writers put documents of their own while a reader follows the cursor as the page does:
  // every document must reach the reader, in stamp order, however the writes interleave.
  constexpr int kWriters = 4, kWrites = 25;
  std::atomic<bool> writing{true};
  std::set<std::string> seen;
  std::vector<int64_t> read_stamps;
  std::thread reader([&] {
    int64_t since = 0;
    auto pull = [&] {
      Answer got = ada.get("/v1/sync/state?since=" + std::to_string(since));
      for (const Json& item : got.json["items"]) {
        read_stamps.push_back(item["stamp"]);
        since = std::max(since, item["stamp"].get<int64_t>());
        seen.insert(item["key"].get<std::string>());
      }
    };
    while (writing) pull();
    pull();
  });
  std::vector<std::vector<int64_t>> answered(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        std::string key = std::to_string(w) + "-" + std::to_string(i);
        Answer stored = put(ada, "pc-" + std::to_string(w),
                            {item("chat", key + "a", "x"), item("chat", key + "b", "y")});
        answered[w].push_back(stored.json.value("stamp", int64_t{0}));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();

  std::set<int64_t> all;
  for (const auto& stamps : answered) {
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
    all.insert(stamps.begin(), stamps.end());
  }
  EXPECT_EQ(all.size(), size_t{kWriters * kWrites});
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(seen.size(), size_t{kWriters * kWrites * 2});
  for (size_t i = 1; i < read_stamps.size(); ++i) EXPECT_LT(read_stamps[i - 1], read_stamps[i]);
}

TEST_P(Devices, MemoryFramesPageAfterTheCursorAndCountInUsage) {
  Json batch = Json::array();
  for (int i = 0; i < 5; ++i) batch.push_back(frame("pc-a:" + std::to_string(i), "frame text"));
  ASSERT_EQ(ada.post("/v1/sync/memory", {{"items", batch}}).status, 200);

  Answer page = ada.get("/v1/sync/memory?after=0&limit=3");
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.json["items"].size(), 3u);
  EXPECT_EQ(page.json["more"], true);
  const Json& first = page.json["items"][0];
  EXPECT_EQ(first["key"], "pc-a:0");
  EXPECT_EQ(first["text"], "frame text");
  EXPECT_EQ(first["app"], "Mail");
  EXPECT_EQ(first["title"], "Inbox");
  EXPECT_EQ(first["ts"], 1.5);
  std::string next = std::to_string(page.json["next"].get<int64_t>());
  Answer rest = ada.get("/v1/sync/memory?after=" + next + "&limit=3");
  ASSERT_EQ(rest.json["items"].size(), 2u);
  EXPECT_EQ(rest.json["more"], false);
  std::string end = std::to_string(rest.json["next"].get<int64_t>());
  Answer none = ada.get("/v1/sync/memory?after=" + end + "&limit=3");
  EXPECT_EQ(none.json["items"].size(), 0u);
  EXPECT_EQ(none.json["next"].get<int64_t>(), rest.json["next"].get<int64_t>());

  // A frame seen again goes up again and comes after the cursor with its new time.
  ASSERT_EQ(ada.post("/v1/sync/memory", {{"items", {frame("pc-a:1", "frame text", 9)}}}).status,
            200);
  Answer again = ada.get("/v1/sync/memory?after=" + end);
  ASSERT_EQ(again.json["items"].size(), 1u);
  EXPECT_EQ(again.json["items"][0]["lastSeen"], 9);

  ASSERT_EQ(put(ada, "pc-a", {item("chat", "b1", std::string(1000, 'c'))}).status, 200);
  Answer used = ada.get("/v1/sync/usage");
  EXPECT_EQ(used.json["screens"], 5);
  EXPECT_GT(used.json["bytes"].get<int64_t>(), 1000);
  EXPECT_EQ(used.json["quotaMB"], 1024);
  EXPECT_EQ(bob.get("/v1/sync/memory?after=0").json["items"].size(), 0u);
  EXPECT_EQ(bob.get("/v1/sync/usage").json["screens"], 0);

  Json bad = frame("pc-a:9", "x");
  bad.erase("ts");
  EXPECT_EQ(ada.post("/v1/sync/memory", {{"items", {bad}}}).json.value("code", ""), "bad_frame");

  // Erasing empties both stores; the stamps go on, so old cursors never pass new writes.
  int64_t before = put(ada, "pc-a", {item("prefs", "all", "{}")}).json["stamp"];
  ASSERT_EQ(ada.send("DELETE", "/v1/sync", "").status, 200);
  EXPECT_EQ(ada.get("/v1/sync/state?since=0").json["items"].size(), 0u);
  EXPECT_EQ(ada.get("/v1/sync/memory?after=0").json["items"].size(), 0u);
  EXPECT_EQ(ada.get("/v1/sync/usage").json["bytes"], 0);
  EXPECT_EQ(ada.get("/v1/sync/usage").json["screens"], 0);
  EXPECT_GT(put(ada, "pc-a", {item("prefs", "all", "{}")}).json["stamp"].get<int64_t>(), before);
}

TEST_P(Devices, SyncDataIsSealedAtRest) {
  const std::string secret = "my-bank-password-hint-42";
  ASSERT_EQ(put(ada, "pc-a", {item("chat", "b1", "{\"lines\":[\"" + secret + "\"]}")}).status, 200);
  ASSERT_EQ(ada.post("/v1/sync/memory", {{"items", {frame("pc-a:1", secret)}}}).status, 200);
  EXPECT_NE(ada.get("/v1/sync/state?since=0").body.find(secret), std::string::npos);

  for (const char* table : {"sync_documents", "sync_frames"}) {
    Result<SqlResult> rows = server->db().run(std::string("SELECT data FROM ") + table);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0].text(0).find(secret), std::string::npos) << table;
  }
  if (GetParam() == Database::Engine::kSqlite) {
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream file(server->settings().sqlite_path.string() + suffix, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(secret), std::string::npos) << "server.sqlite" << suffix;
    }
  }
}

TEST_P(Devices, LargeChatGoesUpInOneRequest) {
  // A chat of several MB goes up in one request.
  std::string chat(6 << 20, 'l');
  Answer big = put(ada, "pc-a", {item("chat", "b1", chat)});
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 200);
  EXPECT_EQ(ada.get("/v1/sync/state?since=0").json["items"][0]["data"].get<std::string>().size(),
            chat.size());
}

TEST_P(Devices, StateIsReadInPagesBoundedByBytes) {
  // Three documents of 1.5 MB: two fit one page; a document larger than a page goes alone.
  for (const char* key : {"b1", "b2", "b3"}) {
    ASSERT_EQ(put(ada, "pc-a", {item("chat", key, std::string(3 << 19, key[1]))}).status, 200);
  }
  ASSERT_EQ(put(ada, "pc-a", {item("chat", "b4", std::string(5 << 20, 'x'))}).status, 200);
  std::vector<std::vector<std::string>> pages;
  int64_t since = 0;
  for (bool more = true; more && pages.size() < 10;) {
    Answer page = ada.get("/v1/sync/state?since=" + std::to_string(since));
    ASSERT_EQ(page.status, 200);
    pages.emplace_back();
    for (const Json& doc : page.json["items"]) {
      pages.back().push_back(doc["key"]);
      EXPECT_EQ(doc["stamp"].get<int64_t>(), since + static_cast<int64_t>(pages.back().size()));
    }
    EXPECT_EQ(page.json["next"].get<int64_t>(), since + static_cast<int64_t>(pages.back().size()));
    since = page.json["next"];
    more = page.json["more"];
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"b1", "b2"}, {"b3"}, {"b4"}}));
  Answer past = ada.get("/v1/sync/state?since=" + std::to_string(since));
  EXPECT_EQ(past.json, (Json{{"items", Json::array()}, {"next", since}, {"more", false}}));
}

TEST_P(Devices, WriteOverANewerDocumentIsRefusedWithWhatIsStored) {
  auto based = [](Json doc, int64_t base) {
    doc["base"] = base;
    return doc;
  };
  int64_t first = put(ada, "pc-a", {item("prefs", "all", "one")}).json["stamp"];
  // Written over what its writer saw: stored.
  Answer second = put(ada, "pc-b", {based(item("prefs", "all", "two"), first)});
  ASSERT_EQ(second.status, 200) << second.body;
  int64_t stored = second.json["stamp"];

  struct Case {
    const char* name;
    int64_t base;
  } cases[] = {{"a slow push of an older version", first}, {"a writer that saw none", 0}};
  for (const Case& c : cases) {
    Answer late = put(ada, "pc-a",
                      {item("bots", "team", "mine"), based(item("prefs", "all", "late"), c.base)});
    EXPECT_EQ(late.status, 409) << c.name;
    EXPECT_EQ(late.json.value("code", ""), "sync_conflict") << c.name;
    ASSERT_EQ(late.json["items"].size(), 1u) << c.name;
    const Json& kept = late.json["items"][0];
    EXPECT_EQ(kept["data"], "two");
    EXPECT_EQ(kept["stamp"], stored);
    EXPECT_EQ(kept["deviceId"], "pc-b");
  }
  // Nothing of a refused request was stored.
  Answer all = ada.get("/v1/sync/state?since=0");
  ASSERT_EQ(all.json["items"].size(), 1u);
  EXPECT_EQ(all.json["items"][0]["data"], "two");
  // Merged and written again with the stored stamp; a new document with base 0; no base at all.
  EXPECT_EQ(put(ada, "pc-a", {based(item("prefs", "all", "merged"), stored)}).status, 200);
  EXPECT_EQ(put(ada, "pc-a", {based(item("bots", "team", "new"), 0)}).status, 200);
  EXPECT_EQ(put(ada, "pc-a", {item("prefs", "all", "anyway")}).status, 200);
  EXPECT_EQ(put(ada, "pc-a", {based(item("prefs", "all", "x"), -1)}).status, 400);
}

class SmallQuota : public Devices {
 protected:
  void SetUp() override {
    settings.sync_quota_mb = 1;
    Devices::SetUp();
  }
};

TEST_P(SmallQuota, WriteBeyondTheQuotaIsRefusedWhole) {
  ASSERT_EQ(put(ada, "pc-a", {item("chat", "b1", std::string(600 << 10, 'a'))}).status, 200);
  int64_t used = ada.get("/v1/sync/usage").json["bytes"];
  Answer refused = put(
      ada, "pc-a", {item("prefs", "all", "{}"), item("chat", "b2", std::string(600 << 10, 'b'))});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.json.value("code", ""), "sync_full");
  EXPECT_EQ(ada.get("/v1/sync/usage").json["bytes"], used);
  EXPECT_EQ(ada.get("/v1/sync/state?since=0").json["items"].size(), 1u);
  // Replacing a document with a smaller one always goes through.
  EXPECT_EQ(put(ada, "pc-a", {item("chat", "b1", "short")}).status, 200);
}

TEST_P(SmallQuota, QuotaCountsWhatAnAnswerHolds) {
  // Control characters go out as six bytes each: 200 KB of them answer 1.2 MB.
  Answer refused = put(ada, "pc-a", {item("chat", "b1", std::string(200 << 10, '\x01'))});
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 200);
  EXPECT_EQ(put(ada, "pc-a", {item("chat", "b1", std::string(150 << 10, '\x01'))}).status, 200);
}

TOLVY_API_SUITE(Devices);
TOLVY_API_SUITE(SmallQuota);

// Tasks in every state, seeded as the devices store keeps them, seen through the heartbeat, the
// inbox and the sender's status.
class DeviceCalls : public CallTest {
 protected:
  void SetUp() override {
    settings.google_token_key = seal_key_hex(random_seal_key());
    ASSERT_NO_FATAL_FAILURE(open());
    ada = calls->sign_up("ada@example.com");
    for (const char* device : {"pc-a", "pc-b"}) {
      ASSERT_EQ(
          calls->call("POST", "/v1/devices/heartbeat", ada, {{"deviceId", device}, {"name", "PC"}})
              .status,
          200);
    }
  }

  // A task from pc-a to `to`, then set to the state given (times relative to now).
  int64_t task(const std::string& to, const std::string& status, int64_t lease, int64_t expires,
               const std::string& result = "") {
    Services& s = calls->services();
    Result<SentTask> sent = s.devices.send_task(ada.id, "pc-a", "Desk", to, "Do it", "", s.now(),
                                                100, int64_t{1} << 24);
    EXPECT_TRUE(sent.ok());
    EXPECT_TRUE(calls->db()
                    .run("UPDATE device_tasks SET status = $2, result = $3, lease_until = $4, "
                         "expires_at = $5 WHERE id = $1",
                         {sent->id, status, result, s.now() + lease, s.now() + expires})
                    .ok());
    return sent->id;
  }

  testing::Caller ada;
};
TOLVY_API_SUITE(DeviceCalls);

TEST_P(DeviceCalls, ATasksStateDecidesWhetherItIsHandedOutAndWhatItsSenderHears) {
  struct Case {
    const char* name;
    std::string status;
    int64_t lease, expires;
    bool handed_out;
    std::string heard, result;
  } cases[] = {
      {"new", "waiting", -1, 600, true, "waiting", ""},
      {"under lease", "waiting", 20, 600, false, "running", ""},
      {"lease ending now", "waiting", 0, 600, true, "waiting", ""},
      {"expired unanswered", "waiting", -1, 0, false, "failed",
       "The other computer didn't finish the task in time."},
      {"done", "done", 20, 600, false, "done", "Report opened"},
      {"failed, expired since", "failed", -1, -60, false, "failed", "No such file"},
  };
  std::map<int64_t, const Case*> tasks;
  for (const Case& c : cases) tasks[task("pc-b", c.status, c.lease, c.expires, c.result)] = &c;
  // A task for the other computer is neither counted nor handed out here.
  task("pc-a", "waiting", -1, 600);

  size_t waiting = 0;
  for (const Case& c : cases) waiting += c.handed_out;
  Answer beat =
      calls->call("POST", "/v1/devices/heartbeat", ada, {{"deviceId", "pc-b"}, {"name", "PC"}});
  EXPECT_EQ(beat.json["pendingTasks"], waiting);

  std::set<int64_t> handed;
  Answer inbox = calls->call("GET", "/v1/devices/tasks/inbox?deviceId=pc-b", ada);
  for (const Json& t : inbox.json["tasks"]) {
    handed.insert(std::stoll(t["id"].get<std::string>()));
  }
  for (const auto& [id, c] : tasks) {
    EXPECT_EQ(handed.count(id), c->handed_out ? 1u : 0u) << c->name;
    Answer heard = calls->call("GET", "/v1/devices/tasks/" + std::to_string(id), ada);
    // Handed out just now: leased, so running.
    EXPECT_EQ(heard.json["status"], c->handed_out ? "running" : c->heard) << c->name;
    EXPECT_EQ(heard.json.value("result", ""), c->result) << c->name;
  }
  // Taken once: a second look finds nothing until the leases lapse.
  EXPECT_TRUE(
      calls->call("GET", "/v1/devices/tasks/inbox?deviceId=pc-b", ada).json["tasks"].empty());
}

TEST_P(DeviceCalls, CursorsAndPageSizesOfTheMemory) {
  Json frames = Json::array();
  for (int i = 1; i <= 5; ++i) {
    frames.push_back({{"key", "f" + std::to_string(i)},
                      {"id", i},
                      {"ts", 1},
                      {"lastSeen", 2},
                      {"app", "Mail"},
                      {"title", "Inbox"},
                      {"text", "line"}});
  }
  ASSERT_EQ(calls->call("POST", "/v1/sync/memory", ada, {{"items", frames}}).json["stamp"], 5);
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    int64_t next;
    bool more;
  } cases[] = {
      {"", {"f1", "f2", "f3", "f4", "f5"}, 5, false},
      {"after=2", {"f3", "f4", "f5"}, 5, false},
      {"after=2.9", {"f3", "f4", "f5"}, 5, false},
      {"after=-4", {"f1", "f2", "f3", "f4", "f5"}, 5, false},
      {"after=5", {}, 5, false},
      {"limit=2", {"f1", "f2"}, 2, true},
      {"after=3&limit=2", {"f4", "f5"}, 5, false},
      {"after=1&limit=3", {"f2", "f3", "f4"}, 4, true},
      {"limit=0", {"f1", "f2", "f3", "f4", "f5"}, 5, false},
      {"limit=many", {"f1", "f2", "f3", "f4", "f5"}, 5, false},
  };
  for (const Case& c : cases) {
    Answer page = calls->call("GET", "/v1/sync/memory?" + c.query, ada);
    ASSERT_EQ(page.status, 200) << c.query << ": " << page.body;
    std::vector<std::string> keys;
    for (const Json& item : page.json["items"]) keys.push_back(item["key"]);
    EXPECT_EQ(keys, c.keys) << c.query;
    EXPECT_EQ(page.json["next"], c.next) << c.query;
    EXPECT_EQ(page.json["more"], c.more) << c.query;
  }
  for (const char* query : {"/v1/sync/memory?after=x", "/v1/sync/memory?after=1e16",
                            "/v1/sync/memory?after=nan", "/v1/sync/state?since=2x"}) {
    Answer refused = calls->call("GET", query, ada);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_EQ(refused.json["code"], "bad_cursor") << query;
  }
}

}  // namespace
}  // namespace tolvy::server
