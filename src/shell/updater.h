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
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/component.h"
#include "winupdate/winupdate.h"

namespace tolvy::shell {

// This platform's entry of the update manifest, beside "windows-zip".
inline constexpr const char* kManifestEntry = "linux";

struct UpdateOffer {
  std::string version, notes, url, signature;
};

// Whether version `a` is newer than `b` by their first three dotted numbers (a missing number
// counts as 0; a piece that is no number is newer than nothing).
bool is_newer_release(std::string_view a, std::string_view b);

// The manifest's entry for this platform when it has a non-empty `url` and `signature` and its
// `version` (a text, or a number read as its text) is newer than `current`; none otherwise.
// Errors: the manifest is not a JSON object.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, std::string_view current);

struct UpdaterOptions {
  winupdate::FetchOptions fetch;
  std::filesystem::path program;  // the program file to replace; empty: this program's own
};

std::unique_ptr<Component> updater_component(UpdaterOptions options);

}  // namespace tolvy::shell
