// The bodies of the page's commands, as the dispatcher runs them: a synchronous body answers on
// the event loop, an asynchronous one runs as a command task (lib/command_task.h).
#pragma once

#include <memory>

#include "lib/command_task.h"
#include "lib/dispatch.h"

namespace tolvy {

namespace store {
class MemoryStore;
}

// Screen memory.
void memory_search(CommandTask& task);
void memory_range(CommandTask& task);
void memory_get(CommandTask& task);
void memory_stats(CommandTask& task);
void memory_erase(CommandTask& task);
void memory_unsynced(CommandTask& task);
void memory_mark_synced(CommandTask& task);
void memory_import(CommandTask& task);
void memory_reset_sync(CommandTask& task);
// Keeps screen text `days` days (0: until the user deletes it): frames last seen earlier are
// deleted now and once a day after.
void keep_text_for(std::shared_ptr<store::MemoryStore> memory, double days);

// Files: notes, chats and the interface log.
Result<Json> save_note(CommandContext& ctx);
Result<Json> chat_save(CommandContext& ctx);
Result<Json> chat_load(CommandContext& ctx);
Result<Json> log_ui(CommandContext& ctx);

// System services: clipboard, credentials, applications, permissions, power, recorder settings.
Result<Json> set_clipboard(CommandContext& ctx);
Result<Json> secret_get(CommandContext& ctx);
Result<Json> secret_set(CommandContext& ctx);
Result<Json> open_app(CommandContext& ctx);
Result<Json> permissions(CommandContext& ctx);
Result<Json> permission_request(CommandContext& ctx);
Result<Json> keep_awake(CommandContext& ctx);
Result<Json> wake_display(CommandContext& ctx);
Result<Json> recorder_set(CommandContext& ctx);

// The sign-in loopback receiver and the SSH runner.
Result<Json> oauth_listen(CommandContext& ctx);
void oauth_wait(CommandTask& task);
void ssh_run(CommandTask& task);

// Voice capture; `App` is their parameter `state`.
Result<Json> audio_push_start(CommandContext& ctx);
Result<Json> audio_push_stop(CommandContext& ctx);
Result<Json> audio_ambient_start(CommandContext& ctx);
Result<Json> audio_ambient_stop(CommandContext& ctx);
Result<Json> audio_mute(CommandContext& ctx);

// The self-update.
void win_update_download(CommandTask& task);
Result<Json> win_update_apply(CommandContext& ctx);
Result<Json> app_replaced(CommandContext& ctx);

// Screen capture and text recognition, one blocking job each.
void screen_now(CommandTask& task);
void screen_text_boxes(CommandTask& task);

// Window listing and reading, and computer control.
Result<Json> windows_list(CommandContext& ctx);
void window_read(CommandTask& task);
void computer_action(CommandTask& task);

// The control banner and the guidance pointer: window work on the event loop.
void overlay(CommandTask& task);
void pointer(CommandTask& task);
void pointer_hide(CommandTask& task);

// Small queries, answered at once on the event loop.
Result<Json> recorder_status(CommandContext& ctx);
Result<Json> computer_name(CommandContext& ctx);
Result<Json> screen_locked(CommandContext& ctx);

}  // namespace tolvy
