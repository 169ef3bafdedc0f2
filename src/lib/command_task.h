// The frame of every asynchronous command: the dispatcher moves the call into a command task on
// the async runtime and returns at once; the task decodes the arguments, hands the work on and
// answers the call exactly once.
//
// Writing an asynchronous command: give it a body `void name(CommandTask& task)`, declare it in
// lib/commands.h and list it in the command table in lib/dispatch.cc. The body runs on an async
// worker, never on the event loop, and must not wait on the system itself; it ends in one of:
//
//   void ssh_run(CommandTask& task) {          // work that waits: one blocking job
//     Target target = read_target(task.args, "target");
//     std::string command = task.args.text("command");
//     task.run_blocking([=] { return run_ssh_task(target, command); });
//   }
//   void pointer_hide(CommandTask& task) {     // the answer comes from the event loop
//     task.handle().post([reply = task.hand_off()] { ...; reply.answer(Json()); });
//   }
//   task.answer(value_or_error);               // the work was done inside the task
//
// An argument that cannot be decoded (ArgReader throws a Rejection) rejects the call from the
// task, and no job starts.
#pragma once

#include <memory>
#include <string_view>

#include "lib/async.h"
#include "lib/command.h"

namespace tolvy {

// Owns the call before the context that reads it is made.
struct OwnedCall {
  CommandCall owned_call;
};

class CommandTask : private OwnedCall, public CommandContext {
 public:
  explicit CommandTask(CommandCall call, AsyncRuntime& runtime);
  ~CommandTask();
  CommandTask(const CommandTask&) = delete;
  CommandTask& operator=(const CommandTask&) = delete;

  // Hands `job` to the blocking pool. When it ends, the call resolves with its value, is
  // rejected with its error text, with "task {} panicked with message {}" / "task {} panicked"
  // when it threw, or with "task {} was cancelled" when it was dropped before it ran.
  void run_blocking(Job job);

  // Answers the call now.
  void answer(Result<Json> result);

  // Gives the answering to other code: the returned reply answers the call.
  shell::PageReply hand_off();

 private:
  friend void spawn_command_task(CommandCall call, void (*body)(CommandTask&),
                                 AsyncRuntime& runtime);
  enum class Stage { kDecoding, kHandedOn };
  AsyncRuntime& runtime_;
  Stage stage_ = Stage::kDecoding;
};

using AsyncBody = void (*)(CommandTask&);

// Moves the call into a new command task running `body` and returns without waiting; nothing
// keeps a handle to the task.
void spawn_command_task(CommandCall call, AsyncBody body,
                        AsyncRuntime& runtime = AsyncRuntime::shared());

// The answer written for a value: the value itself, or "JSON error: {}" when it cannot be
// written as JSON text.
Result<Json> checked_json(Result<Json> result);

}  // namespace tolvy
