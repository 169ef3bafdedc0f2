#include "lib/dispatch.h"

#include <array>
#include <cstring>
#include <exception>

#include "lib/command_task.h"
#include "lib/commands.h"

namespace tolvy {
namespace {

struct Command {
  constexpr Command(std::string_view name, SyncBody body) : name(name), sync(body) {}
  constexpr Command(std::string_view name, AsyncBody body) : name(name), async(body) {}

  std::string_view name;
  SyncBody sync = nullptr;    // runs on the calling thread
  AsyncBody async = nullptr;  // runs as a command task on the async runtime
};

// Every command the page can call. A name is told apart by its length and then its bytes.
constexpr Command kCommands[] = {
    {"memory_search", memory_search},
    {"memory_range", memory_range},
    {"memory_get", memory_get},
    {"memory_stats", memory_stats},
    {"memory_erase", memory_erase},
    {"memory_unsynced", memory_unsynced},
    {"memory_mark_synced", memory_mark_synced},
    {"memory_import", memory_import},
    {"memory_reset_sync", memory_reset_sync},
    {"recorder_status", recorder_status},
    {"computer_name", computer_name},
    {"audio_push_start", audio_push_start},
    {"audio_push_stop", audio_push_stop},
    {"audio_ambient_start", audio_ambient_start},
    {"audio_ambient_stop", audio_ambient_stop},
    {"audio_mute", audio_mute},
    {"log_ui", log_ui},
    {"save_note", save_note},
    {"chat_save", chat_save},
    {"chat_load", chat_load},
    {"screen_locked", screen_locked},
    {"keep_awake", keep_awake},
    {"wake_display", wake_display},
    {"permissions", permissions},
    {"permission_request", permission_request},
    {"secret_get", secret_get},
    {"secret_set", secret_set},
    {"set_clipboard", set_clipboard},
    {"open_app", open_app},
    {"recorder_set", recorder_set},
    {"oauth_listen", oauth_listen},
    {"oauth_wait", oauth_wait},
    {"screen_now", screen_now},
    {"screen_text_boxes", screen_text_boxes},
    {"windows_list", windows_list},
    {"window_read", window_read},
    {"computer_action", computer_action},
    {"ssh_run", ssh_run},
    {"win_update_download", win_update_download},
    {"win_update_apply", win_update_apply},
    {"app_replaced", app_replaced},
    {"overlay", overlay},
    {"pointer", pointer},
    {"pointer_hide", pointer_hide},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name.size() == name.size() &&
        std::memcmp(command.name.data(), name.data(), name.size()) == 0) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace

void run_sync_command(CommandCall& call, SyncBody body) {
  Result<Json> answer = fail(std::string());
  try {
    CommandContext context(call);
    answer = body(context);
  } catch (const Rejection& rejection) {
    answer = fail(rejection.text);
  } catch (const std::exception& error) {
    // A fault inside a body fails its call, not the event loop.
    answer = fail(std::string(error.what()));
  }
  call.reply.answer(std::move(answer));
}

bool dispatch_command(CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  if (command->async != nullptr) {
    // The call stays pending; its task answers it, also when an argument is bad.
    spawn_command_task(std::move(call), command->async);
  } else {
    run_sync_command(call, command->sync);
  }
  return true;
}

// The page's reply serves the call as it is: one reply, one rule for a second answer.
bool dispatch_page_command(shell::PageCommand command) {
  Result<CommandArgs> args = CommandArgs::parse(std::move(command.args));
  if (!args) {
    command.reply.answer(args.failure());
    return true;
  }
  CommandCall call{std::move(command.name), std::move(*args), std::move(command.app),
                   std::move(command.window), std::move(command.reply)};
  return dispatch_command(std::move(call));
}

}  // namespace tolvy
