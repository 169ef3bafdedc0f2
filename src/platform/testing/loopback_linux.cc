#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/testing/loopback.h"

namespace tolvy::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, backlog) != 0) {
    return;
  }
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int fd : taken_) close(fd);
  if (fd_ >= 0) close(fd_);
}

bool LoopbackListener::accept(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  taken_.push_back(fd);
  return true;
}

uint16_t free_loopback_port() { return LoopbackListener().port(); }

LoopbackClient::LoopbackClient(uint16_t port)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(port);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  timeval limit{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) close(fd_);
}

void LoopbackClient::send(std::string_view text) {
  (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string LoopbackClient::read_all() {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  return out;
}

bool accepts_connections(uint16_t port) { return LoopbackClient(port).connected(); }

}  // namespace tolvy::testing
