// The one entry for the page's calls: selects a command by its exact name and answers it.
#pragma once

#include <string_view>

#include "lib/command.h"
#include "shell/shell.h"

namespace tolvy {

// A synchronous body: runs on the event-loop thread and answers a value or an error text.
using SyncBody = Result<Json> (*)(CommandContext&);

// The adapter between the shell's command channel and the dispatcher: a program command a page
// called, with its JSON arguments decoded, answered through the page's reply. False when the name
// is none of the program's commands (the shell then rejects the call).
bool dispatch_page_command(shell::PageCommand command);

// Runs one call: true when the name is a command (the call has been or will be answered);
// false when it is none, and the call is left unanswered for the shell to reject.
bool dispatch_command(CommandCall call);

// Runs a synchronous body for a call: its arguments' rejection or its own answer.
void run_sync_command(CommandCall& call, SyncBody body);

}  // namespace tolvy
