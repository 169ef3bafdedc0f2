// What the rest of the program reaches of the window shell: its managed values, found by type.
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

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

// The shell's handle for the application. Safe to share between threads once the shell runs;
// the managed values are set before the event loop starts and never change afterwards.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual ManagedState& managed() = 0;
};

}  // namespace tolvy::shell
