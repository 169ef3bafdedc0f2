#include "lib/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/app.h"
#include "lib/command_testing.h"
#include "lib/run_app.h"
#include "shell/fake_shell.h"

namespace tolvy {
namespace {

using FakeHandle = shell::FakeAppHandle;

struct Answer {
  bool answered = false;
  Result<Json> result = fail("unanswered");
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = store::MemoryStore::open(folder_.path());
    ASSERT_TRUE(memory.ok()) << memory.error();
    app_ = std::make_shared<App>(
        App{*memory, std::make_shared<RecorderState>(), std::make_shared<AudioState>()});
    handle_->managed().manage(app_);
  }

  // Dispatches `name` with the JSON text `args`; `handled` tells whether the name was a command.
  // An asynchronous command's answer is waited for.
  Answer call(const std::string& name, const std::string& args, bool* handled = nullptr,
              std::shared_ptr<shell::AppHandle> handle = nullptr) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    std::future<Result<Json>> answered = promise->get_future();
    auto parsed = CommandArgs::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    CommandCall command{name, *parsed, handle ? handle : handle_, "main",
                        shell::PageReply([promise](Result<Json> result) {
                          promise->set_value(std::move(result));
                        })};
    bool was_command = dispatch_command(std::move(command));
    if (handled != nullptr) *handled = was_command;
    Answer answer;
    if (was_command && answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      answer.answered = true;
      answer.result = answered.get();
    }
    return answer;
  }

  std::string rejection(const std::string& name, const std::string& args) {
    Answer answer = call(name, args);
    EXPECT_TRUE(answer.answered) << name << " " << args;
    EXPECT_FALSE(answer.result.ok()) << name << " " << args;
    return answer.result.ok() ? "" : answer.result.error();
  }

  Json value(const std::string& name, const std::string& args) {
    Answer answer = call(name, args);
    EXPECT_TRUE(answer.result.ok()) << name << " " << args << ": " << answer.result.error();
    return answer.result.ok() ? *answer.result : Json();
  }

  testing::TempFolder folder_;
  std::shared_ptr<App> app_;
  std::shared_ptr<FakeHandle> handle_ = std::make_shared<FakeHandle>();
};

TEST_F(DispatchTest, SelectsOnlyAnExactName) {
  for (const char* name :
       {"Memory_search", "memory_search ", "memory_searc", "", "abcdefghijklmn"}) {
    bool handled = true;
    Answer answer = call(name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answer.answered) << name;
  }
  bool handled = false;
  call("memory_stats", "{}", &handled);
  EXPECT_TRUE(handled);
}

TEST_F(DispatchTest, RejectsBadArgumentsWithTheirKeyAndReason) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"memory_get", R"({})",
       "invalid args `id` for command `memory_get`: command memory_get missing required key id"},
      {"memory_get", R"({"id":3.0})",
       "invalid args `id` for command `memory_get`: invalid type: floating point `3.0`, expected "
       "i64"},
      {"memory_get", R"({"id":1e3})",
       "invalid args `id` for command `memory_get`: invalid type: floating point `1000.0`, "
       "expected i64"},
      {"memory_get", R"({"id":"3"})",
       "invalid args `id` for command `memory_get`: invalid type: string \"3\", expected i64"},
      {"memory_get", R"({"id":null})",
       "invalid args `id` for command `memory_get`: invalid type: null, expected i64"},
      {"memory_get", R"({"id":9223372036854775808})",
       "invalid args `id` for command `memory_get`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"memory_get", R"([1])",
       "invalid args `id` for command `memory_get`: command memory_get missing required key id"},
      {"memory_search", R"({"since":0,"until":1})",
       "invalid args `query` for command `memory_search`: command memory_search missing required "
       "key query"},
      {"memory_search", R"({"query":"x","since":0,"until":1})",
       "invalid args `limit` for command `memory_search`: command memory_search missing required "
       "key limit"},
      {"memory_search", R"({"query":"x","since":0,"until":1,"filterApp":5,"limit":1})",
       "invalid args `filterApp` for command `memory_search`: invalid type: integer `5`, expected "
       "a string"},
      {"memory_range", R"({"since":true,"until":1,"limit":1})",
       "invalid args `since` for command `memory_range`: invalid type: boolean `true`, expected "
       "f64"},
      {"memory_unsynced", R"({"limit":[]})",
       "invalid args `limit` for command `memory_unsynced`: invalid type: sequence, expected i64"},
      {"memory_mark_synced", R"({"items":[[1,2,3]]})",
       "invalid args `items` for command `memory_mark_synced`: invalid length 3, expected a tuple "
       "of size 2"},
      {"memory_mark_synced", R"({"items":[[1.5,2]]})",
       "invalid args `items` for command `memory_mark_synced`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"memory_mark_synced", R"({"items":{}})",
       "invalid args `items` for command `memory_mark_synced`: invalid type: map, expected a "
       "sequence"},
      {"memory_import",
       R"({"items":[{"key":"k","id":1,"ts":1,"lastSeen":1,"app":"a","title":"t"}]})",
       "invalid args `items` for command `memory_import`: missing field `text`"},
      {"memory_import",
       R"({"items":[{"key":"k","id":1,"ts":1,"lastSeen":1,"app":null,"title":"t","text":""}]})",
       "invalid args `items` for command `memory_import`: invalid type: null, expected a string"},
      {"memory_import",
       R"({"items":[{"key":"k","key":"j","id":1,"ts":1,"lastSeen":1,"app":"a","title":"t","text":""}]})",
       "invalid args `items` for command `memory_import`: duplicate field `key`"},
      {"memory_import", R"({"items":[7]})",
       "invalid args `items` for command `memory_import`: invalid type: integer `7`, expected "
       "struct SyncFrame"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection(c.name, c.args), c.text) << c.args;
  // Nothing was stored by the rejected imports.
  EXPECT_EQ(value("memory_stats", "{}")[0], 0);
}

TEST_F(DispatchTest, OptionalAndExtraKeys) {
  // filterApp may be missing or null; unknown keys are ignored; an integer is a number.
  EXPECT_EQ(value("memory_search", R"({"query":"x y","since":0,"until":1,"limit":5})"),
            Json::array());
  EXPECT_EQ(value("memory_search",
                  R"({"query":"hello","since":0,"until":1,"filterApp":null,"limit":5,"extra":1})"),
            Json::array());
  EXPECT_EQ(value("memory_range", R"({"since":0,"until":4e9,"limit":-1})"), Json::array());
}

TEST_F(DispatchTest, MemoryCommandsAnswerThroughTheDispatcher) {
  Json imported = value("memory_import",
                        R"({"items":[{"key":"pc-1","id":9,"ts":100.5,"lastSeen":101,"app":"Mail",)"
                        R"("title":"Inbox","text":"Invoice from the printer shop"}]})");
  EXPECT_EQ(imported, 1);
  Json found =
      value("memory_search",
            R"({"query":"invoice","since":0,"until":4000000000,"filterApp":"mai","limit":15})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dump(),
            R"({"id":1,"ts":100.5,"last_seen":101.0,"app":"Mail","title":"Inbox",)"
            R"("text":"Invoice from the printer shop","snippet":"Invoice from the printer shop"})");
  EXPECT_EQ(value("memory_get", R"({"id":1})")["title"], "Inbox");
  EXPECT_EQ(value("memory_get", R"({"id":2})"), nullptr);
  EXPECT_EQ(value("memory_range", R"({"since":0,"until":200,"limit":10})").size(), 1u);
  EXPECT_EQ(value("memory_unsynced", R"({"limit":10})"), Json::array());
  EXPECT_EQ(value("memory_mark_synced", R"({"items":[[1,200],[77,1]]})"), nullptr);
  EXPECT_EQ(value("memory_reset_sync", "{}"), nullptr);
  Json stats = value("memory_stats", "{}");
  EXPECT_EQ(stats[0], 1);
  EXPECT_GT(stats[1].get<uint64_t>(), 0u);
  EXPECT_EQ(value("memory_erase", "{}"), nullptr);
  EXPECT_EQ(value("memory_stats", "{}")[0], 0);
}

TEST_F(DispatchTest, KeptTextDaysDeleteOlderFrames) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json items = Json::array();
  for (double age_days : {40.0, 1.0}) {
    double ts = now - age_days * 86400;
    items.push_back({{"key", "k" + std::to_string(age_days)},
                     {"id", 1},
                     {"ts", ts},
                     {"lastSeen", ts},
                     {"app", "Mail"},
                     {"title", "t"},
                     {"text", "old text"}});
  }
  ASSERT_EQ(value("memory_import", Json({{"items", items}}).dump()), 2);
  EXPECT_EQ(value("recorder_set", R"({"textDays":30})"), nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (value("memory_stats", "{}")[0] != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value("memory_stats", "{}")[0], 1);
  EXPECT_EQ(value("memory_search", R"({"query":"old","since":0,"until":4e9,"limit":5})").size(),
            1u);
  EXPECT_EQ(value("recorder_set", R"({"textDays":0})"), nullptr);  // keeps everything again
}

TEST_F(DispatchTest, RecorderStatusKeepsItsKeyOrder) {
  EXPECT_EQ(dump_json(value("recorder_status", "{}")), R"({"running":false,"text":"","saved":0})");
  app_->recorder->status.set(RecorderStatus{true, "Saved: Mail, Slack", 2});
  EXPECT_EQ(dump_json(value("recorder_status", "{}")),
            R"({"running":true,"text":"Saved: Mail, Slack","saved":2})");
}

TEST_F(DispatchTest, MissingAppRejectsBeforeArguments) {
  auto empty = std::make_shared<FakeHandle>();
  Answer answer = call("memory_get", R"({"id":"bad"})", nullptr, empty);
  ASSERT_FALSE(answer.result.ok());
  EXPECT_EQ(answer.result.error(),
            "state not managed for parameter `app` of command `memory_get`: no state of type App "
            "is managed");
}

TEST_F(DispatchTest, ComputerNameFromTheEnvironment) {
  testing::ScopedEnv env;
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(value("computer_name", "{}"), "");
  env.set("COMPUTERNAME", "desk-1");
  EXPECT_EQ(value("computer_name", "{}"), "desk-1");
  env.set("COMPUTERNAME", std::nullopt);
  env.set("HOSTNAME", "laptop");
  EXPECT_EQ(value("computer_name", "{}"), "laptop");
  // Without either, the system's own host name.
  env.set("HOSTNAME", std::nullopt);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(value("computer_name", "{}"), host);
}

}  // namespace
}  // namespace tolvy
