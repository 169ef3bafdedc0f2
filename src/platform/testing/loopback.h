// Both ends of TCP connections on 127.0.0.1 for tests: a listener that takes connections into its
// queue and never answers them, and a client that sends and reads to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvy::testing {

class LoopbackListener {
 public:
  // On a port of the system's choosing; `backlog` connections wait in its queue.
  explicit LoopbackListener(int backlog = 16);
  // Closes the connections it took, too.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Takes a waiting connection, waiting up to `timeout` for one; whether one came.
  bool accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> taken_;
};

// A port that was free a moment ago, for a server of the test that must be told its port.
uint16_t free_loopback_port();

class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view text);
  // Everything up to the server's end of the connection, or what came within 10 s.
  std::string read_all();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Whether something takes connections on the port.
bool accepts_connections(uint16_t port);

}  // namespace tolvy::testing
