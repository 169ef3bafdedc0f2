#include "server/http_server.h"

#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvy::server {
namespace {

// Workers with a bounded queue: when every worker is busy and the queue is full, the accepting
// thread waits, and further clients wait in the kernel's backlog instead of in our memory.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t queue_limit) : limit_(queue_limit) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return jobs_.size() < limit_ || stopping_; });
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        // Queued connections are still served after stop: their clients are already waiting.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      job();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
};

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [key, value] : in.params) out.query.emplace(key, value);
  for (const auto& [name, value] : in.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(std::move(lower), value);
  }
  out.body = in.body;
  out.client = in.remote_addr;
  return out;
}

void write(const Response& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [name, value] : in.headers) out.set_header(name, value);
  out.set_content(in.body, in.content_type);
}

class Listener final : public HttpServer {
 public:
  explicit Listener(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  ~Listener() override { stop(); }

  Result<void> listen(const ListenOptions& options) {
    port_ = options.port == 0
                ? server_->bind_to_any_port(options.address)
                : (server_->bind_to_port(options.address, options.port) ? options.port : -1);
    if (port_ < 0) {
      return fail("cannot listen on " + options.address + ":" + std::to_string(options.port));
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return {};
  }

  int port() const override { return port_; }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex stop_mutex_;
  int port_ = -1;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenOptions& options,
                                                      Router& router) {
  std::unique_ptr<httplib::Server> server;
  if (!options.tls_cert.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!tls->is_valid()) {
      return fail("TLS: cannot load the certificate " + options.tls_cert + " or its key");
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  size_t threads = options.threads;
  server->new_task_queue = [threads] { return new BoundedPool(threads, threads * 4); };
  server->set_payload_max_length(options.max_body_bytes);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(30, 0);
  // Idle keep-alive connections hold a worker each: let them go soon.
  server->set_keep_alive_timeout(2);
  server->set_keep_alive_max_count(1000);
  // A header and its body go out as two writes: without this, the second waits for an ACK.
  server->set_tcp_nodelay(true);

  auto handler = [&router](const httplib::Request& req, httplib::Response& res) {
    write(router.handle(to_request(req)), res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // Requests the library refuses before routing (too large, unreadable) get the same framing;
  // answers the router made already carry their body.
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [&router](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        write(router.refused(to_request(req), res.status), res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  auto listener = std::make_unique<Listener>(std::move(server));
  if (Result<void> listening = listener->listen(options); !listening) return listening.failure();
  return std::unique_ptr<HttpServer>(std::move(listener));
}

}  // namespace tolvy::server
