// A value under its own lock, and the lock that guards it; a value set at most once.
//
// A holder that leaves by an exception while holding the lock leaves it broken: the value may be
// half-changed, so the next thread that takes the lock ends the process (a broken invariant).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fatal.h"

namespace tolvy {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    explicit Guard(Mutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.broken_) fatal("a lock was left broken by a thread that failed while holding it");
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Mutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }

  // A copy of the value, taken under the lock.
  T get() {
    Guard guard(*this);
    return *guard;
  }

  void set(T value) {
    Guard guard(*this);
    *guard = std::move(value);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  T value_;
};

// A process-wide value that is set at most once: later values are dropped. Thread: any.
template <class T>
class SetOnce {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
  }
  // None until set.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tolvy
