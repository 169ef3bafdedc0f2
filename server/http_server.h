// The HTTP(S) listener: a bounded pool of workers handing every request to the router.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/router.h"

namespace tolvy::server {

struct ListenOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  size_t threads = 16;
  size_t max_body_bytes = 8 << 20;
  std::string tls_cert;  // both set: TLS
  std::string tls_key;
};

class HttpServer {
 public:
  // Binds and starts serving on its own threads. Fails when the address cannot be bound or the
  // certificate cannot be loaded.
  static Result<std::unique_ptr<HttpServer>> start(const ListenOptions& options, Router& router);

  virtual ~HttpServer() = default;
  // The bound port.
  virtual int port() const = 0;
  // Thread: any. Stops accepting, lets the requests under way finish, joins the workers.
  virtual void stop() = 0;
};

}  // namespace tolvy::server
