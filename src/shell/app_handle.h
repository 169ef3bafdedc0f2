// What the rest of the program reaches of the window shell: its managed values (found by type),
// the event loop that other threads post work to, and events to every page.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/json.h"

namespace tolvy::shell {

// Values the shell owns for the whole process, one per type.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  // The managed value of type T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The shell's handle for the application. Every method may be called from any thread; the managed
// values are set before the event loop starts and never change afterwards.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual ManagedState& managed() = 0;

  // Runs `work` on the event-loop thread, after the work posted before it. Never blocks, so it
  // may be called with a lock held; never waits for the work to run.
  virtual void post(std::function<void()> work) = 0;

  // Sends the event with its JSON payload to the listeners of every page. Never blocks.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace tolvy::shell
