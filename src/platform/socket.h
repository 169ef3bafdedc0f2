// TCP sockets, as much of them as the loopback sign-in receiver needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::platform {

// One socket, closed with the object. Never inherited by child processes; non-blocking.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // A TCP listener on 127.0.0.1 with a port of the system's choosing.
  static Result<Socket> listen_loopback(int backlog);
  Result<uint16_t> local_port() const;

  // A waiting connection; none when none waits.
  Result<std::optional<Socket>> accept();

  // Reads what has arrived: the byte count (0 at the peer's end), none when nothing has.
  Result<std::optional<size_t>> receive(char* buffer, size_t size);

  // Sends what the socket takes without waiting. Writing to a closed connection is dropped
  // silently, never a signal that ends the process.
  void send_nowait(std::string_view data);

  // Ends our sending direction, so the peer reads the end of the answer before the close.
  void shutdown_send();

  bool valid() const { return handle_ >= 0; }
  int64_t handle() const { return handle_; }

 private:
  explicit Socket(int64_t handle) : handle_(handle) {}
  int64_t handle_ = -1;
};

// Which of the sockets have something to read (data, a waiting connection or an end), after
// waiting at most `timeout` for the first.
std::vector<bool> wait_readable(const std::vector<const Socket*>& sockets,
                                std::chrono::milliseconds timeout);

}  // namespace tolvy::platform
