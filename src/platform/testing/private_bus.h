// A D-Bus session bus of the test's own, on a socket it names, stopped by its process id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace tolvy::testing {

class PrivateBus {
 public:
  struct Options {
    // The system's service files, so that a name a program asks for starts its service (the
    // accessibility bus, say). Without them nothing starts behind the test's back.
    bool services = false;
  };

  // Waits until the bus listens on `socket`.
  static Result<std::unique_ptr<PrivateBus>> start(const std::filesystem::path& socket,
                                                   Options options);
  static Result<std::unique_ptr<PrivateBus>> start(const std::filesystem::path& socket) {
    return start(socket, Options{});
  }
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // What DBUS_SESSION_BUS_ADDRESS takes.
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  int pid_ = -1;
  std::string address_;
};

}  // namespace tolvy::testing
