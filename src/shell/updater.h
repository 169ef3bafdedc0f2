// The shell's updater: for this platform what win_update_download and win_update_apply are for
// Windows. `check` reads the configured endpoint's manifest, `download` fetches this platform's
// entry with progress events and verifies it, `install` stages it and swaps it in for the
// program file; the page then asks the process component for a restart.
//
// Operations, as the page calls them:
//   plugin:updater|check -> null or {version, currentVersion, notes}
//   plugin:updater|download -> null; meanwhile the event "updater-download" reaches the calling
//       page with {event: "Started", data: {contentLength}} (no contentLength when the server
//       sends none), {event: "Progress", data: {chunkLength}} per received chunk, and
//       {event: "Finished"} once the download has been verified
//   plugin:updater|install -> null
//   plugin:updater|download_and_install -> both in turn
#pragma once

#include <filesystem>
#include <memory>

#include "shell/component.h"
#include "winupdate/winupdate.h"

namespace tolvy::shell {

struct UpdaterOptions {
  winupdate::FetchOptions fetch;
  std::filesystem::path program;  // the program file to replace; empty: this program's own
};

std::unique_ptr<Component> updater_component(UpdaterOptions options);

}  // namespace tolvy::shell
