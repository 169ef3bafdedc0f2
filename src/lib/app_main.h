// The program's whole run: the application state handed to the window shell and its event loop.
#pragma once

namespace tolvy {

// Prepares the application state, hands it to the window shell and runs its event loop on the
// calling thread for the rest of the process. Never returns.
[[noreturn]] void run_app();

}  // namespace tolvy
