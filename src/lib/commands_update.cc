// The self-update's commands: the download as a blocking job, the swap on
// the event loop, and whether the program file was replaced since start.
#include "base/fatal.h"
#include "lib/commands.h"
#include "platform/folders.h"
#include "winupdate/winupdate.h"

namespace tolvy {

void win_update_download(CommandTask& task) {
  std::string url = task.args.text("url");
  std::string signature = task.args.text("signature");
  const shell::AppConfig& config = task.handle().config();
  winupdate::DownloadSettings settings;
  settings.identifier = config.identifier;
  settings.plugins = config.plugins;
  // A download waits on the network for minutes: a blocking job, so that the
  // workers stay free for every other command.
  task.run_blocking([url, signature, settings]() -> Result<Json> {
    Result<uint64_t> size = winupdate::win_update_download(url, signature, settings);
    if (!size.ok()) return size.failure();
    return Json(*size);
  });
}

Result<Json> win_update_apply(CommandContext& ctx) {
  shell::AppHandle& handle = ctx.handle();
  winupdate::ApplyHooks hooks;
  hooks.release_instance_lock = [&handle] { handle.prepare_restart(); };
  hooks.retake_instance_lock = [&handle] { handle.cancel_restart(); };
  hooks.request_exit = [&handle] {
    if (!handle.request_exit(0).ok()) exit_process(0);
  };
  Result<void> applied =
      winupdate::win_update_apply(handle.config().identifier, platform::own_path(), hooks);
  if (!applied.ok()) return applied.failure();
  return Json();
}

Result<Json> app_replaced(CommandContext&) { return Json(winupdate::app_replaced()); }

}  // namespace tolvy
