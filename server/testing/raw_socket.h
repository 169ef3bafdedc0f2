// A plain TCP connection to a server on loopback, for speaking HTTP badly on purpose: slow,
// huge, half-finished. From any loopback source address, so that caps per address can be met
// or kept apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvy::server::testing {

class RawSocket {
 public:
  // Connected, or not ok() when the connection failed.
  explicit RawSocket(int port, const std::string& source = "127.0.0.1");
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False when the peer has gone.
  bool send(std::string_view bytes);
  // Whatever arrives within `timeout_ms`; none when the peer closed (or reset) first with
  // nothing more to read.
  std::optional<std::string> receive(int timeout_ms);
  // Everything until the peer closes, or until `timeout_ms` passes (then `closed` is false).
  std::string receive_all(int timeout_ms, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// The status code of the first answer in `reply`, or 0.
int status_of(std::string_view reply);

// A free loopback port, as the kernel hands one out: bound, then let go, so that a connection
// to it is refused until someone listens there. 0 when no port could be bound.
int free_port();

}  // namespace tolvy::server::testing
