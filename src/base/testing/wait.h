// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace tolvy::testing {

// Polls `ready` until it holds or `timeout` passes; whether it held.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tolvy::testing
