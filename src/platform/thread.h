// Threads with a stack size of their own, which std::thread cannot ask for.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace tolvy::platform {

// Runs `work` on a new thread whose stack is `stack_bytes` large and waits for it to end. Fails
// with the system's error text when the thread cannot be started.
Result<void> run_on_new_thread(size_t stack_bytes, std::function<void()> work);

}  // namespace tolvy::platform
