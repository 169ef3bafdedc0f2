#include "server/testing/fake_upstream.h"

#include <httplib.h>

#include <chrono>

namespace tolvy::server::testing {
namespace {

std::string decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) form[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    start = amp + 1;
  }
  return form;
}

}  // namespace

FakeUpstream::FakeUpstream() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    bool form =
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
    SeenRequest seen{req.method, req.path, req.body,
                     form ? form_of(req.body) : std::map<std::string, std::string>(),
                     req.get_header_value("Authorization")};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lower] = value;
    }
    seen.content_type = req.get_header_value("Content-Type");
    for (const auto& [name, part] : req.files) seen.parts[name] = part.content;
    Script script;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      auto found = scripts_.find(req.method + " " + req.path);
      if (found != scripts_.end()) script = found->second;
    }
    FakeAnswer answer =
        script ? script(seen) : FakeAnswer{404, R"({"error":{"message":"no such route"}})"};
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  };
  // Enough workers for a benchmark's concurrent clients.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_payload_max_length(64 << 20);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  // Servers keep their connections to it open; when one stops, the stand-in lets go soon.
  server_->set_keep_alive_timeout(1);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Delete(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the listening has begun is lost, and the destructor would wait
  // for ever: the stand-in is ready before anyone can stop it.
  for (int waited = 0; port_ > 0 && !server_->is_running() && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeUpstream::~FakeUpstream() {
  server_->stop();
  thread_.join();
}

void FakeUpstream::on(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[method + " " + path] = std::move(script);
}

std::string FakeUpstream::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> FakeUpstream::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> FakeUpstream::seen(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<SeenRequest> out;
  for (const SeenRequest& request : seen_) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

}  // namespace tolvy::server::testing
