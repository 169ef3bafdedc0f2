// The update manifest as the updater reads it, for the updater and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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

}  // namespace tolvy::shell
