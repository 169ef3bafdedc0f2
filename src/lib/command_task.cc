#include "lib/command_task.h"

#include <exception>
#include <string>
#include <utility>

#include "base/fatal.h"

namespace tolvy {

Result<Json> checked_json(Result<Json> result) {
  if (!result) return result;
  try {
    (void)result->dump();  // the strict writer: what the page could not read fails here
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("JSON error: ") + error.what());
  }
  return result;
}

CommandTask::CommandTask(CommandCall call, AsyncRuntime& runtime)
    : OwnedCall{std::move(call)}, CommandContext(owned_call), runtime_(runtime) {}

CommandTask::~CommandTask() {
  // A body that returned without handing its answer on would leave the page waiting forever.
  if (stage_ == Stage::kDecoding) {
    owned_call.reply.answer(fail("command " + owned_call.name + " gave no answer"));
  }
}

void CommandTask::run_blocking(Job job) {
  if (stage_ != Stage::kDecoding) fatal("a command task handed its call on twice");
  stage_ = Stage::kHandedOn;
  runtime_.spawn_blocking(std::move(job), [reply = owned_call.reply](Joined joined) {
    if (auto* outcome = std::get_if<Result<Json>>(&joined)) {
      reply.answer(checked_json(std::move(*outcome)));
    } else {
      reply.answer(fail(std::get<JoinError>(joined).text()));
    }
  });
}

void CommandTask::answer(Result<Json> result) {
  if (stage_ != Stage::kDecoding) fatal("a command task handed its call on twice");
  stage_ = Stage::kHandedOn;
  owned_call.reply.answer(checked_json(std::move(result)));
}

shell::PageReply CommandTask::hand_off() {
  if (stage_ != Stage::kDecoding) fatal("a command task handed its call on twice");
  stage_ = Stage::kHandedOn;
  return owned_call.reply;
}

void spawn_command_task(CommandCall call, AsyncBody body, AsyncRuntime& runtime) {
  // std::function needs a copyable callable: the call travels in a shared pointer.
  auto pending = std::make_shared<CommandCall>(std::move(call));
  runtime.spawn([pending, body, &runtime] {
    CommandTask task(std::move(*pending), runtime);
    try {
      body(task);
    } catch (const Rejection& rejection) {
      if (task.stage_ == CommandTask::Stage::kDecoding) task.answer(fail(rejection.text));
    } catch (const std::exception& error) {
      if (task.stage_ == CommandTask::Stage::kDecoding)
        task.answer(fail(std::string(error.what())));
    }
  });
}

}  // namespace tolvy
