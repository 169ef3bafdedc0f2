// A value or the error that takes its place: what most commands answer. An error is a text for
// people and the log, and a kind for callers that act on what went wrong; nobody reads the text
// to find out.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tolvy {

// What went wrong, for the callers that answer one failure differently from another. Most
// failures are kOther.
enum class ErrorKind : uint8_t {
  kOther,
  kConflict,     // taken already or changed meanwhile: a unique key in use, a newer version
  kFull,         // a quota is used up
  kBusy,         // no room for it now; it may work a moment later
  kUnreachable,  // a peer could not be reached, or did not answer
  kRefused,      // a peer refused it for good: a grant revoked or gone
  kInvalid,      // what was given cannot be used: an address its provider has not confirmed
  kNotFound,     // none of what was asked for is there
  kCancelled,    // the user called it off
  kClosed,       // not open now: sign-ups that the server does not take
};

// The error side of a Result. Made with fail("text") or fail(kind, "text").
struct Failure {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
};

inline Failure fail(std::string message) { return Failure{ErrorKind::kOther, std::move(message)}; }
inline Failure fail(ErrorKind kind, std::string message) {
  return Failure{kind, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  // The failure, for passing it on as another Result's error.
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_.message; }
  ErrorKind kind() const { return failure_.kind; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool failed_ = false;
};

}  // namespace tolvy
