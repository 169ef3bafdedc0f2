// A stand-in for an upstream service on loopback: answers each route with a scripted handler
// and keeps every request it was sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvy::server::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> form;  // the body read as form fields
  std::string authorization;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string content_type;
  std::map<std::string, std::string> parts;  // a multipart body's parts by name
};

struct FakeAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class FakeUpstream {
 public:
  using Script = std::function<FakeAnswer(const SeenRequest&)>;

  FakeUpstream();
  ~FakeUpstream();

  // Answers `method` `path` (exact, without the query) with `script`; others get 404.
  void on(const std::string& method, const std::string& path, Script script);
  std::string base() const;  // "http://127.0.0.1:port"
  std::vector<SeenRequest> seen() const;
  std::vector<SeenRequest> seen(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;  // "POST /v1/customers"
  std::vector<SeenRequest> seen_;
};

}  // namespace tolvy::server::testing
