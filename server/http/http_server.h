// The HTTP(S) listener: asynchronous I/O on a few threads reads whole requests under deadlines
// and size bounds, then hands each to the router on a bounded pool of workers, since handlers
// block on storage and upstream services. A slow, idle or oversized client costs a socket and a
// few kilobytes, never a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/core/settings.h"
#include "server/http/router.h"

namespace tolvy::server {

struct ListenOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  size_t threads = 16;
  size_t max_body_bytes = 8 << 20;
  std::string tls_cert;  // both set: TLS
  std::string tls_key;

  // The threads that read and write the connections, each connection on one of them for its
  // life. 0: one for every two cores, at least two.
  size_t io_threads = 0;
  int backlog = 4096;  // the kernel caps it at net.core.somaxconn
  size_t max_connections = 20000;
  size_t max_connections_per_address = 256;
  // Peers whose X-Forwarded-For names the client a request counts as (Request::client).
  std::vector<AddressNetwork> trusted_proxies;
  size_t max_header_bytes = 16 << 10;  // the whole header block
  size_t max_header_line_bytes = 8 << 10;
  // Requests waiting for a worker; beyond it, 503 at once.
  size_t queue_limit = 1024;
  // The routes that hash a password have workers of their own (as many as hashes may run at
  // once) and a queue of their own.
  size_t password_threads = 4;
  size_t password_queue_limit = 256;
  // The routes that wait on an upstream service have workers of their own too: mostly asleep
  // in those waits, so many, and each account may hold only a few (AccountCalls).
  size_t upstream_threads = 64;
  size_t upstream_queue_limit = 1024;
  // From a request's first byte to the end of its headers (and a TLS handshake).
  double header_seconds = 10;
  // A body must arrive at least this fast, after the header time's allowance, and within this
  // time in all.
  size_t body_min_bytes_per_second = 4096;
  double body_max_seconds = 300;
  // What all bodies larger than anyone may send (kPublicBodyBytes) may hold at once, counted
  // from a request's headers until it is answered; beyond it a new one gets 503.
  size_t max_pending_body_bytes = size_t{256} << 20;
  double idle_seconds = 60;  // a kept-alive connection between requests
  double write_seconds = 30;
  double stop_grace_seconds = 5;
};

class HttpServer {
 public:
  // Binds and starts serving on its own threads. Fails when the address cannot be bound (a port
  // in use is never shared) or the certificate cannot be loaded.
  static Result<std::unique_ptr<HttpServer>> start(const ListenOptions& options, Router& router);

  virtual ~HttpServer() = default;
  // The bound port.
  virtual int port() const = 0;
  // Thread: any. Stops accepting, closes connections that are not being answered, gives the
  // requests under way the grace time, then closes the rest. False when a handler was still
  // running at the end: the caller should then leave the process without unwinding.
  virtual bool stop() = 0;
};

// The listener's options from the server's settings; the rest keep their defaults.
ListenOptions listen_options(const Settings& settings);

// Raises the soft limit of open files to the hard one, for many connections.
void raise_open_file_limit();

}  // namespace tolvy::server
