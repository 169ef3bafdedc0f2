// The program's start up to its window shell: the data folder and the application state
// (run_app, which goes on to the shell, is app_main.h's).
#pragma once

#include <filesystem>

#include "base/result.h"
#include "lib/app.h"

namespace tolvy {

// The data folder "Tolvy" under the roaming application-data folder (or the user's temporary
// folder when that cannot be resolved), created with its parents.
Result<std::filesystem::path> data_folder();

// The data folder, the memory store, and `App` with its initial values. The error text is the
// fatal start-up message ("memory store: " and the cause).
Result<App> prepare_app();

}  // namespace tolvy
