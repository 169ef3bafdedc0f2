// The bodies of the synchronous commands, as the dispatcher runs them.
#pragma once

#include "lib/dispatch.h"

namespace tolvy {

// Screen memory.
Result<Json> memory_search(CommandContext& ctx);
Result<Json> memory_range(CommandContext& ctx);
Result<Json> memory_get(CommandContext& ctx);
Result<Json> memory_stats(CommandContext& ctx);
Result<Json> memory_erase(CommandContext& ctx);
Result<Json> memory_unsynced(CommandContext& ctx);
Result<Json> memory_mark_synced(CommandContext& ctx);
Result<Json> memory_import(CommandContext& ctx);
Result<Json> memory_reset_sync(CommandContext& ctx);

// Files: notes, chats and the interface log.
Result<Json> save_note(CommandContext& ctx);
Result<Json> chat_save(CommandContext& ctx);
Result<Json> chat_load(CommandContext& ctx);
Result<Json> log_ui(CommandContext& ctx);

// Small queries answered by the dispatcher itself.
Result<Json> recorder_status(CommandContext& ctx);
Result<Json> computer_name(CommandContext& ctx);

}  // namespace tolvy
