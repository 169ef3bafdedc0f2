// The user's known folders and the program's own path.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tolvy::platform {

enum class KnownFolder {
  kRoamingAppData,  // settings and data that follow the user
  kLocalAppData,    // data of this machine only
  kDocuments,
  kProfile,  // the user's home folder
};

// The folder, or an error text when it cannot be resolved.
Result<std::filesystem::path> known_folder(KnownFolder folder);

// The user's own temporary folder, created when missing, readable by the user alone: "Tolvy/tmp"
// under the local application-data folder, or without one a folder of an unguessable name made
// for this run. Never a folder that other users share or could make first.
Result<std::filesystem::path> temp_folder();

// Creates `folder` with its missing parents; the folder itself gets owner-only access.
Result<void> create_private_folder(const std::filesystem::path& folder);

// The folder of the text-recognition engine's language data: TESSDATA_PREFIX when it is set,
// else where the system installs the data.
std::filesystem::path recognition_data_folder();

// The running program's path, taken once at start (before an update can rename the file).
void capture_own_path();
const std::filesystem::path& own_path();

}  // namespace tolvy::platform
