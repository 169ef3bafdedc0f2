#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"
#include "platform/socket.h"

namespace tolvy::platform {
namespace {

Failure last_error() { return fail(os_error_text(errno)); }

}  // namespace

Socket::~Socket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<Socket> Socket::listen_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_error();
  Socket socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return last_error();
  if (::listen(fd, backlog) != 0) return last_error();
  return socket;
}

Result<uint16_t> Socket::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return last_error();
  }
  return ntohs(address.sin_port);
}

Result<std::optional<Socket>> Socket::accept() {
  for (;;) {
    int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    // A connection that went away before we took it is no error of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return last_error();
  }
}

Result<std::optional<size_t>> Socket::receive(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return last_error();
  }
}

void Socket::send_nowait(std::string_view data) {
  while (!data.empty()) {
    ssize_t n =
        ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Socket::shutdown_send() { ::shutdown(static_cast<int>(handle_), SHUT_WR); }

std::vector<bool> wait_readable(const std::vector<const Socket*>& sockets,
                                std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const Socket* socket : sockets) {
    fds.push_back({static_cast<int>(socket->handle()), POLLIN, 0});
  }
  int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
  std::vector<bool> ready(sockets.size(), false);
  if (::poll(fds.data(), fds.size(), ms) <= 0) return ready;
  for (size_t i = 0; i < fds.size(); ++i) {
    ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

}  // namespace tolvy::platform
