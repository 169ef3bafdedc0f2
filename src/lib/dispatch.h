// The one entry for the page's calls: selects a command by its exact name and answers it.
#pragma once

#include <string_view>

#include "lib/command.h"

namespace tolvy {

// What a command body sees of its call.
class CommandContext {
 public:
  explicit CommandContext(const CommandCall& call) : call_(call), args(call) {}

  const CommandCall& call() const { return call_; }
  // `App` for the body's parameter of that name ("app", or "state" for the audio commands).
  std::shared_ptr<App> app(std::string_view param = "app") const {
    return app_state_arg(call_, param);
  }
  shell::AppHandle& handle() const { return *call_.handle; }

 private:
  const CommandCall& call_;

 public:
  const ArgReader args;
};

// A synchronous body: runs on the event-loop thread and answers a value or an error text.
using SyncBody = Result<Json> (*)(CommandContext&);

// Runs one call: true when the name is a command (the call has been or will be answered);
// false when it is none, and the call is left unanswered for the shell to reject.
bool dispatch_command(CommandCall call);

// Runs a synchronous body for a call: its arguments' rejection or its own answer.
void run_sync_command(CommandCall& call, SyncBody body);

}  // namespace tolvy
