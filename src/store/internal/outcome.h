// What a step of the ranked search comes to: its value, an error, or the search statement to give
// the answer instead, where this path cannot be sure of the statement's rows (a file of a shape it
// does not know, a damaged term index, a row it did not copy).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace tolvy::store {

// The answer is the statement's.
struct ByStatement {};
inline constexpr ByStatement kByStatement{};

// An outcome without a value, passed on by a step to its caller.
class Stop {
 public:
  Stop(Failure failure) : failure_(std::move(failure)) {}
  Stop(ByStatement) {}
  bool by_statement() const { return !failure_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  Outcome(ByStatement) : v_(std::in_place_index<2>) {}
  Outcome(const Stop& stop) : Outcome(from(stop)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool by_statement() const { return v_.index() == 2; }
  // Only when neither ok() nor by_statement().
  const std::string& error() const { return std::get<1>(v_).message; }
  // Only when not ok().
  Stop stop() const { return by_statement() ? Stop(kByStatement) : Stop(std::get<1>(v_)); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  static Outcome from(const Stop& stop) {
    if (stop.by_statement()) return Outcome(kByStatement);
    return Outcome(stop.failure());
  }
  std::variant<T, Failure, ByStatement> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)), by_statement_(false), ok_(false) {}
  Outcome(ByStatement) : by_statement_(true), ok_(false) {}
  Outcome(const Stop& stop)
      : failure_(stop.by_statement() ? std::nullopt : std::optional<Failure>(stop.failure())),
        by_statement_(stop.by_statement()),
        ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }
  bool by_statement() const { return by_statement_; }
  const std::string& error() const { return failure_->message; }
  Stop stop() const { return by_statement_ ? Stop(kByStatement) : Stop(*failure_); }

 private:
  std::optional<Failure> failure_;
  bool by_statement_ = false;
  bool ok_ = true;
};

}  // namespace tolvy::store
