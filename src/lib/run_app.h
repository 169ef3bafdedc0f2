// The program's start.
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

// Prepares the application state, hands it to the window shell and runs its event loop on the
// calling thread for the rest of the process. Never returns.
[[noreturn]] void run_app();

}  // namespace tolvy
