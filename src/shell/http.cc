// The page's HTTP requests: every request of the page goes through here, on libcurl, on a worker
// thread of its own. The address is parsed and checked against the calling window's scope
// before any connection is made, and again at every redirect, which is followed here so that
// no hop leaves the scope.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/curl.h"
#include "base/text.h"
#include "shell/scope.h"
#include "shell/shell.h"

namespace tolvy::shell {
namespace {

constexpr int kMaxRedirects = 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string status_text;
  std::string url;
  Headers headers;
  std::string body;
  bool too_large = false;
};

struct Request {
  std::string method;
  Url url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<long> connect_timeout_ms;
  // A request that carries a secret header of its own may ask for 0: the redirect is answered as
  // it is, since a hop to another host would take the header along.
  int max_redirects = kMaxRedirects;
  std::vector<std::string> scope;
  std::atomic<bool> cancelled{false};
  // Written by the worker; read by others only once `done` is set.
  std::optional<Response> response;
  std::atomic<bool> failed{false};  // set before `done`
  std::atomic<bool> done{false};
  std::thread worker;
};

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

Result<Url> checked_url(std::string_view text, const Url* base,
                        const std::vector<std::string>& scope) {
  Result<Url> url = parse_url(text, base);
  if (!url) return fail("invalid address " + std::string(text) + ": " + url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail("the scheme of " + url->href() + " is not http or https");
  }
  if (!url_in_scope(*url, scope))
    return fail("url not allowed on the configured scope: " + url->href());
  return url;
}

size_t on_body(char* data, size_t size, size_t count, void* out) {
  auto* response = static_cast<Response*>(out);
  // Unpacked bytes: a small compressed answer cannot grow past the bound either. Past it the
  // transfer stops and what came is dropped.
  if (size * count > kMaxResponseBytes - response->body.size()) {
    response->too_large = true;
    std::string().swap(response->body);
    return 0;
  }
  response->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* out) {
  auto* response = static_cast<Response*>(out);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a response after an informational one starts its headers anew.
    response->headers.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    response->status_text =
        second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int on_progress(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Request*>(request)->cancelled ? 1 : 0;
}

// One hop: no redirect is followed by libcurl itself.
Result<Response> exchange(Request& request, const Url& url, const std::string& method,
                          const std::optional<std::string>& body, const Headers& headers) {
  curl::Easy owned = curl::make_easy();
  if (!owned) return fail("the HTTP client cannot start");
  CURL* curl = owned.get();
  Response response;
  std::string href = url.href();
  curl_easy_setopt(curl, CURLOPT_URL, href.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.connect_timeout_ms) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, *request.connect_timeout_ms);
  }
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    if (method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }
  curl_slist* list = nullptr;
  bool has_encoding = false;
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == "accept-encoding") has_encoding = true;
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no waiting for a "100 Continue" before the body
  curl::List owned_list(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // As a browser's fetch does: compressed answers arrive unpacked.
  if (!has_encoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(curl);
  if (request.cancelled) return fail("the request was cancelled");
  if (response.too_large) {
    return fail("the answer is larger than " + std::to_string(kMaxResponseBytes >> 20) + " MiB");
  }
  if (code != CURLE_OK) {
    return fail(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.url = href;
  return response;
}

Result<Response> perform(Request& request) {
  Url url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  Headers headers = request.headers;
  for (int hop = 0;; ++hop) {
    Result<Response> response = exchange(request, url, method, body, headers);
    if (!response) return response;
    long status = response->status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = std::find_if(response->headers.begin(), response->headers.end(),
                                 [](const auto& h) { return ascii_lower(h.first) == "location"; });
    if (!redirect || location == response->headers.end()) return response;
    if (request.max_redirects == 0) return response;
    if (hop >= request.max_redirects) return fail("too many redirects");
    Result<Url> next = checked_url(location->second, &url, request.scope);
    if (!next) return next.failure();
    if ((status == 303 && method != "HEAD") ||
        ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) {
                                     std::string name = ascii_lower(h.first);
                                     return name == "content-type" || name == "content-length";
                                   }),
                    headers.end());
    }
    // The credentials of one site are not handed to another.
    if (!same_origin(url, *next)) {
      headers.erase(
          std::remove_if(headers.begin(), headers.end(),
                         [](const auto& h) { return ascii_lower(h.first) == "authorization"; }),
          headers.end());
    }
    url = *next;
  }
}

Json headers_json(const Headers& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

class Http final : public Component {
 public:
  ~Http() override {
    std::map<uint64_t, std::shared_ptr<Request>> requests;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
    }
    for (auto& [rid, request] : requests) {
      request->cancelled = true;
      if (request->worker.joinable()) request->worker.join();
    }
  }

  std::string_view name() const override { return "http"; }

  Result<void> init(AppHandle& app) override {
    app_ = &app;
    return {};
  }

  bool call(ComponentCall& call) override {
    const std::string& op = call.operation;
    if (op == "fetch") {
      call.reply.answer(create(call));
    } else if (op == "fetch_send") {
      send(call);
    } else if (op == "fetch_read_body") {
      std::shared_ptr<Request> request = take(call.args);
      if (!request || !request->response) {
        call.reply.answer(fail("no response to read"));
      } else {
        call.reply.answer(Json(encode_base64(request->response->body)));
      }
    } else if (op == "fetch_cancel") {
      if (std::shared_ptr<Request> request = find(call.args)) request->cancelled = true;
      call.reply.answer(Json());
    } else if (op == "fetch_cancel_body") {
      (void)take(call.args);
      call.reply.answer(Json());
    } else {
      return false;
    }
    return true;
  }

 private:
  Result<Json> create(ComponentCall& call) {
    auto config = call.args.find("clientConfig");
    if (config == call.args.end() || !config->is_object()) {
      return fail("the request is missing");
    }
    auto request = std::make_shared<Request>();
    auto field = [&](const char* key) -> const Json* {
      auto it = config->find(key);
      return it == config->end() || it->is_null() ? nullptr : &*it;
    };
    const Json* url = field("url");
    if (url == nullptr || !url->is_string()) return fail("the request has no address");
    std::string window = call.window ? call.window->label() : "";
    request->scope = capability_scope(app_->config(), window, "http");
    // Refused before any connection: the address as parsed, not as written, must be in scope.
    Result<Url> parsed = checked_url(url->get<std::string>(), nullptr, request->scope);
    if (!parsed) return parsed.failure();
    request->url = *parsed;
    const Json* method = field("method");
    request->method = method != nullptr && method->is_string() ? method->get<std::string>() : "GET";
    for (char& c : request->method)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_token(request->method)) return fail("invalid method " + request->method);
    if (const Json* headers = field("headers")) {
      if (!headers->is_array()) return fail("the headers are not a list");
      for (const Json& header : *headers) {
        if (!header.is_array() || header.size() != 2 || !header[0].is_string() ||
            !header[1].is_string()) {
          return fail("a header is not a [name, value] pair");
        }
        std::string name = header[0].get<std::string>(), value = header[1].get<std::string>();
        // A line break would let a value add headers or a request of its own.
        if (!is_token(name) || !is_field_value(value)) return fail("invalid header " + name);
        request->headers.emplace_back(std::move(name), std::move(value));
      }
    }
    if (const Json* data = field("data")) {
      if (!data->is_string()) return fail("the body is not Base64 text");
      Result<std::string> bytes = decode_base64(data->get<std::string>());
      if (!bytes) return fail("the body is not Base64 text: " + bytes.error());
      request->body = std::move(*bytes);
    }
    if (const Json* timeout = field("connectTimeout")) {
      if (!timeout->is_number() || timeout->get<double>() < 0) {
        return fail("the connect timeout is not a number of milliseconds");
      }
      double ms = std::min(timeout->get<double>(), 3.6e6);
      // libcurl reads 0 as its own default: the shortest real wait is 1 ms.
      request->connect_timeout_ms = std::max(1L, static_cast<long>(ms));
    }
    if (const Json* redirects = field("maxRedirections")) {
      if (!redirects->is_number_integer() || redirects->get<int64_t>() < 0) {
        return fail("the redirect limit is not a count");
      }
      request->max_redirects =
          static_cast<int>(std::min<int64_t>(redirects->get<int64_t>(), kMaxRedirects));
    }
    std::lock_guard lock(mutex_);
    reap();
    uint64_t rid = ++next_rid_;
    requests_[rid] = std::move(request);
    return Json(rid);
  }

  void send(ComponentCall& call) {
    std::shared_ptr<Request> request = find(call.args);
    if (!request || request->worker.joinable()) {
      call.reply.answer(fail("no such request"));
      return;
    }
    uint64_t rid = call.args["rid"].get<uint64_t>();
    PageReply reply = call.reply;
    request->worker = std::thread([request, rid, reply] {
      Result<Response> response = perform(*request);
      if (!response) {
        request->failed = true;
        request->done = true;
        reply.answer(response.failure());
        return;
      }
      Json answer{{"status", response->status},
                  {"statusText", response->status_text},
                  {"url", response->url},
                  {"headers", headers_json(response->headers)},
                  {"rid", rid}};
      request->response = std::move(*response);
      request->done = true;
      reply.answer(std::move(answer));
    });
  }

  std::shared_ptr<Request> find(const Json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned()) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = requests_.find(it->get<uint64_t>());
    return found == requests_.end() ? nullptr : found->second;
  }

  // The request, taken out of the table once its response has been read or dropped. One still
  // under way stays: the event loop never waits for the network.
  std::shared_ptr<Request> take(const Json& args) {
    std::shared_ptr<Request> request = find(args);
    if (!request || !request->done) return nullptr;
    if (request->worker.joinable()) request->worker.join();
    std::lock_guard lock(mutex_);
    requests_.erase(args["rid"].get<uint64_t>());
    return request;
  }

  // Drops the failed exchanges, which have nothing left to read, and then, while the table is
  // full, the oldest requests that are not under way: never sent, or whose body nobody read.
  // A request still under way is never cancelled to make room. With mutex_ held.
  void reap() {
    auto finished = [](const std::shared_ptr<Request>& r) {
      return !r->worker.joinable() || r->done;
    };
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->second->failed) {
        it->second->worker.join();  // it has answered, or is about to
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = requests_.begin(); requests_.size() > 256 && it != requests_.end();) {
      if (finished(it->second)) {
        if (it->second->worker.joinable()) it->second->worker.join();
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }

  AppHandle* app_ = nullptr;
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Request>> requests_;
  uint64_t next_rid_ = 0;
};

}  // namespace

std::unique_ptr<Component> http_component() { return std::make_unique<Http>(); }

}  // namespace tolvy::shell
