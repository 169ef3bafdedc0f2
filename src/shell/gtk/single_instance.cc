#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/fatal.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/gtk/runtime_folder.h"

namespace tolvy::shell::gtk {
namespace fs = std::filesystem;
namespace {

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return fail("the socket path " + text + " is too long");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// This launch's own arguments, the program's path first.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string working_folder() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  return error ? std::string() : cwd.string();
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string handoff_message(const std::string& working_folder,
                            const std::vector<std::string>& args) {
  std::string out = working_folder;
  for (const std::string& arg : args) out += "|" + arg;
  out += '\0';
  return out;
}

std::optional<Handoff> parse_handoff(std::string_view message) {
  size_t nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  if (!is_valid_utf8(message)) return std::nullopt;
  Handoff out;
  size_t bar = message.find('|');
  out.working_folder = std::string(message.substr(0, bar));
  while (bar != std::string_view::npos) {
    size_t next = message.find('|', bar + 1);
    out.args.emplace_back(
        message.substr(bar + 1, next == std::string_view::npos ? next : next - bar - 1));
    bar = next;
  }
  return out;
}

SingleInstance::SingleInstance(SecondInstanceHandler handler, std::optional<fs::path> folder)
    : handler_(std::move(handler)), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() { release(); }

Result<void> SingleInstance::init(AppHandle& app) {
  app_ = &app;
  Result<Claim> claimed =
      claim(app.config().identifier.empty() ? std::string_view("tolvy") : app.config().identifier);
  if (!claimed) return claimed.failure();
  if (*claimed == Claim::kRunning) {
    // The running instance shows itself; this launch opens nothing and ends.
    (void)hand_over(handoff_message(working_folder(), own_arguments()));
    exit_process(0);
  }
  return listen();
}

Result<SingleInstance::Claim> SingleInstance::claim(std::string_view identifier) {
  if (lock_fd_ >= 0) return Claim::kFirst;
  identifier_ = std::string(identifier);
  fs::path folder;
  if (folder_) {
    folder = *folder_;
  } else {
    Result<fs::path> runtime = runtime_folder();
    if (!runtime) return runtime.failure();
    folder = *runtime;
  }
  lock_path_ = folder / (identifier_ + "-sim");
  socket_path_ = folder / (identifier_ + "-sic");
  int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(lock_path_.string() + ": " + os_error_text(errno));
  // The kernel lets go of the lock when its holder ends, however it ends: no stale lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return Claim::kRunning;
    return fail(lock_path_.string() + ": " + os_error_text(error));
  }
  lock_fd_ = fd;
  return Claim::kFirst;
}

Result<void> SingleInstance::listen() {
  Result<sockaddr_un> address = socket_address(socket_path_);
  if (!address) return address.failure();
  // A socket left by an instance that ended without cleaning up; the lock says none runs.
  unlink(socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd, 8) != 0) {
    int error = errno;
    close(fd);
    return fail(socket_path_.string() + ": " + os_error_text(error));
  }
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstance::serve() {
  for (;;) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (client >= 0) close(client);
      return;
    }
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Only this user's own launches may hand over.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      close(client);
      continue;
    }
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    bool whole = false;
    while (message.size() <= kMaxHandoffBytes) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      message.append(buffer, static_cast<size_t>(got));
      if (message.find('\0') != std::string::npos) {
        whole = true;
        break;
      }
    }
    if (whole && message.size() <= kMaxHandoffBytes) {
      if (std::optional<Handoff> handoff = parse_handoff(message)) {
        if (handler_ && app_ != nullptr) {
          AppHandle* app = app_;
          app->post([handler = handler_, app, handoff = std::move(*handoff)]() mutable {
            handler(*app, std::move(handoff.args), std::move(handoff.working_folder));
          });
        }
        send(client, "1", 1, MSG_NOSIGNAL);
      }
    }
    close(client);
  }
}

bool SingleInstance::hand_over(const std::string& message) const {
  Result<sockaddr_un> address = socket_address(socket_path_);
  if (!address) return false;
  // The running instance may still be starting: its socket appears a moment after its lock.
  int64_t deadline = now_ms() + 5000;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      bool sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(message.size());
      char ack = 0;
      pollfd wait{fd, POLLIN, 0};
      bool acknowledged = sent && poll(&wait, 1, 5000) == 1 && recv(fd, &ack, 1, 0) == 1;
      close(fd);
      return acknowledged;
    }
    close(fd);
    if (now_ms() >= deadline) return false;
    usleep(50 * 1000);
  }
}

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

void SingleInstance::after_failed_restart() {
  Result<Claim> claimed = claim(identifier_);
  if (claimed && *claimed == Claim::kFirst && listen_fd_ < 0) (void)listen();
}

}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> single_instance_component(SecondInstanceHandler on_second_instance) {
  return std::make_unique<gtk::SingleInstance>(std::move(on_second_instance));
}
}  // namespace tolvy::shell
