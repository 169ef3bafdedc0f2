#include "lib/async.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "lib/command_task.h"
#include "lib/dispatch.h"
#include "shell/fake_shell.h"

namespace tolvy {
namespace {

using namespace std::chrono_literals;

// A pending call whose answer a test can wait for.
struct PendingCall {
  std::shared_ptr<std::promise<Result<Json>>> promise =
      std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> future = promise->get_future();

  CommandCall make(std::string name, std::string args = "{}",
                   std::shared_ptr<shell::AppHandle> handle = nullptr) {
    auto parsed = CommandArgs::parse(std::move(args));
    EXPECT_TRUE(parsed.ok());
    return CommandCall{std::move(name), *parsed, std::move(handle), "main",
                       shell::PageReply([promise = promise](Result<Json> result) {
                         promise->set_value(std::move(result));
                       })};
  }

  Result<Json> wait() {
    if (future.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }
};

std::string answer_text(const Result<Json>& result) {
  return result ? "value " + dump_json(*result) : "error " + result.error();
}

// The body under test reads what to do from the call's arguments.
void substitute_body(CommandTask& task) {
  std::string kind = task.args.text("kind");
  if (kind == "silent") return;
  if (kind == "inline") return task.answer(Json("done in the task"));
  task.run_blocking([kind]() -> Result<Json> {
    if (kind == "value") return Json::array({1, "two"});
    if (kind == "error") return fail("No open window matches “Mail / Inbox”.");
    if (kind == "throw") throw std::runtime_error("bad \"input\"\nhere");
    if (kind == "throw-int") throw 42;
    if (kind == "bad-utf8") return Json(std::string("\xff\xfe"));
    return Json();
  });
}

TEST(CommandTaskTest, AnswersFromTheJobOutcome) {
  struct Case {
    const char* kind;
    std::string expected;  // "{id}" stands for the job's id
  } cases[] = {
      {"value", R"(value [1,"two"])"},
      {"error", "error No open window matches “Mail / Inbox”."},
      {"throw", R"(error task {id} panicked with message "bad \"input\"\nhere")"},
      {"throw-int", "error task {id} panicked"},
      {"inline", R"(value "done in the task")"},
      {"silent", "error command probe gave no answer"},
  };
  AsyncRuntime runtime;
  for (const Case& c : cases) {
    PendingCall pending;
    spawn_command_task(pending.make("probe", std::string(R"({"kind":")") + c.kind + "\"}"),
                       substitute_body, runtime);
    std::string got = answer_text(pending.wait());
    std::string expected = c.expected;
    if (auto at = expected.find("{id}"); at != std::string::npos) {
      // Ids are the runtime's own; check the form around it.
      ASSERT_EQ(got.substr(0, at), expected.substr(0, at)) << c.kind;
      size_t end = got.find(' ', at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_GT(std::stoull(got.substr(at, end - at)), 0u);
      EXPECT_EQ(got.substr(end), expected.substr(at + 4)) << c.kind;
    } else {
      EXPECT_EQ(got, expected) << c.kind;
    }
  }
  // A pool thread that saw a panic keeps serving.
  PendingCall after;
  spawn_command_task(after.make("probe", R"({"kind":"value"})"), substitute_body, runtime);
  EXPECT_EQ(answer_text(after.wait()), R"(value [1,"two"])");
}

TEST(CommandTaskTest, ValueThatCannotBeWrittenIsAJsonError) {
  AsyncRuntime runtime;
  PendingCall pending;
  spawn_command_task(pending.make("probe", R"({"kind":"bad-utf8"})"), substitute_body, runtime);
  EXPECT_EQ(answer_text(pending.wait()).rfind("error JSON error: ", 0), 0u);
}

TEST(CommandTaskTest, ArgumentErrorRejectsWithoutStartingAJob) {
  AsyncRuntime runtime;
  for (const char* args : {"{}", R"({"kind":3})", "[]"}) {
    PendingCall pending;
    spawn_command_task(pending.make("probe", args), substitute_body, runtime);
    Result<Json> result = pending.wait();
    ASSERT_FALSE(result.ok()) << args;
    EXPECT_EQ(result.error().rfind("invalid args `kind` for command `probe`: ", 0), 0u)
        << result.error();
  }
}

TEST(CommandTaskTest, AnswerHandedToTheEventLoop) {
  auto handle = std::make_shared<shell::FakeAppHandle>();
  AsyncRuntime runtime;
  PendingCall pending;
  spawn_command_task(
      pending.make("probe", "{}", handle),
      [](CommandTask& task) {
        auto* fake = static_cast<shell::FakeAppHandle*>(&task.handle());
        task.handle().post([fake, responder = task.hand_off()] {
          responder.answer(Json(fake->on_loop_thread()));
        });
      },
      runtime);
  EXPECT_EQ(answer_text(pending.wait()), "value true");
}

TEST(CommandTaskTest, ScreenCommandsAnswerFromTheirTask) {
  // Without a desktop the screen commands fail, later, from their task.
  const char* display = std::getenv("DISPLAY");
  std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  for (const char* name : {"screen_now", "screen_text_boxes"}) {
    PendingCall pending;
    EXPECT_TRUE(dispatch_command(pending.make(name)));
    EXPECT_EQ(answer_text(pending.wait()), "error no display") << name;
  }
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(AsyncRuntimeTest, BlockingJobsDoNotWaitForEachOther) {
  // With one worker, two jobs that each wait for the other can only finish when they run on two
  // pool threads at once and the worker is not held while they wait.
  AsyncRuntime runtime(AsyncRuntime::Options{.workers = 1});
  std::barrier meet(2);
  PendingCall first, second;
  for (PendingCall* pending : {&first, &second}) {
    auto responder = pending->make("probe").reply;
    runtime.spawn_blocking(
        [&meet]() -> Result<Json> {
          meet.arrive_and_wait();
          return Json(true);
        },
        [responder](Joined joined) {
          responder.answer(std::move(std::get<Result<Json>>(joined)));
        });
  }
  EXPECT_EQ(answer_text(first.wait()), "value true");
  EXPECT_EQ(answer_text(second.wait()), "value true");
}

TEST(AsyncRuntimeTest, ShutdownCancelsQueuedJobsAndFinishesRunningOnes) {
  auto runtime = std::make_unique<AsyncRuntime>(AsyncRuntime::Options{.max_blocking_threads = 1});
  std::latch release(1);
  std::promise<void> started;
  auto report = [](std::shared_ptr<std::promise<std::string>> out) {
    return [out](Joined joined) {
      if (auto* error = std::get_if<JoinError>(&joined)) {
        out->set_value(error->text());
      } else {
        out->set_value(answer_text(std::get<Result<Json>>(joined)));
      }
    };
  };
  auto running = std::make_shared<std::promise<std::string>>();
  auto queued = std::make_shared<std::promise<std::string>>();
  runtime->spawn_blocking(
      [&]() -> Result<Json> {
        started.set_value();
        release.wait();
        return Json("finished");
      },
      report(running));
  started.get_future().wait();
  uint64_t id =
      runtime->spawn_blocking([]() -> Result<Json> { return Json("ran"); }, report(queued));

  std::thread stopper([&] { runtime->shutdown(); });
  auto cancelled = queued->get_future();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "task " + std::to_string(id) + " was cancelled");
  release.count_down();
  stopper.join();
  EXPECT_EQ(running->get_future().get(), R"(value "finished")");

  auto late = std::make_shared<std::promise<std::string>>();
  runtime->spawn_blocking([]() -> Result<Json> { return Json(); }, report(late));
  EXPECT_NE(late->get_future().get().find("was cancelled"), std::string::npos);
}

TEST(JoinErrorTest, QuotesThePanicMessage) {
  struct Case {
    std::string message;
    std::string quoted;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
      {"tab\tline\ncr\r", R"("tab\tline\ncr\r")"},
      {std::string("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
      {"next line \xC2\x85 del \x7F", R"("next line \u{85} del \u{7f}")"},
      {"Þórður “quoted”", R"("Þórður “quoted”")"},
  };
  for (const Case& c : cases) {
    JoinError error{7, JoinError::Kind::kPanic, c.message};
    EXPECT_EQ(error.text(), "task 7 panicked with message " + c.quoted);
  }
}

}  // namespace
}  // namespace tolvy
