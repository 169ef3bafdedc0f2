// A test fixture that calls commands through the dispatcher with an `App` in a temporary data
// folder and a fake shell handle.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "lib/run_app.h"
#include "shell/fake_shell.h"

namespace tolvy::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = store::MemoryStore::open(data_.path());
    ASSERT_TRUE(memory.ok()) << memory.error();
    app_ = std::make_shared<App>(
        App{*memory, std::make_shared<RecorderState>(), std::make_shared<AudioState>()});
    handle_->managed().manage(app_);
  }

  // The answer of one call; fails the test when the call was not answered before returning.
  Result<Json> call(const std::string& name, const Json& args) {
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    CommandArgs parsed;
    parsed.value = args;
    parsed.text = args.dump();
    CommandCall command{
        name, std::move(parsed), handle_, "main",
        shell::PageReply([answer](Result<Json> result) { *answer = std::move(result); })};
    EXPECT_TRUE(dispatch_command(std::move(command))) << name;
    EXPECT_TRUE(answer->has_value()) << name << " was not answered";
    return answer->has_value() ? std::move(**answer) : fail("unanswered");
  }

  // The answer of a call that may come later (an asynchronous command), waiting up to `limit`.
  Result<Json> call_waiting(const std::string& name, const Json& args,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    std::future<Result<Json>> answered = answer->get_future();
    CommandArgs parsed;
    parsed.value = args;
    parsed.text = args.dump();
    CommandCall command{
        name, std::move(parsed), handle_, "main",
        shell::PageReply([answer](Result<Json> result) { answer->set_value(result); })};
    EXPECT_TRUE(dispatch_command(std::move(command))) << name;
    if (answered.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered in time";
      return fail("unanswered");
    }
    return answered.get();
  }

  Json value(const std::string& name, const Json& args) {
    Result<Json> answer = call(name, args);
    EXPECT_TRUE(answer.ok()) << name << " " << args.dump() << ": " << answer.error();
    return answer.ok() ? *answer : Json("<rejected>");
  }

  std::string rejection(const std::string& name, const Json& args) {
    Result<Json> answer = call(name, args);
    EXPECT_FALSE(answer.ok()) << name << " " << args.dump() << " answered " << answer->dump();
    return answer.ok() ? "<resolved>" : answer.error();
  }

  // Waits until the work posted to the fake event loop so far has run.
  void drain_loop() {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    handle_->post([done] { done->set_value(); });
    ran.wait();
  }

  TempFolder data_;
  std::shared_ptr<App> app_;
  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
};

}  // namespace tolvy::testing
