// The page's HTTP requests against a server on loopback: what reaches the page, what never
// leaves the program, and redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/testing/wait.h"
#include "platform/testing/loopback.h"
#include "shell/fake_shell.h"
#include "shell/shell.h"

namespace tolvy::shell {
namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    });
    // An answer of `bytes` bytes, made as it is sent.
    server_.Get("/big", [](const httplib::Request& request, httplib::Response& response) {
      size_t total = std::stoull(request.get_param_value("bytes"));
      response.set_content_provider(total, "application/octet-stream",
                                    [](size_t, size_t length, httplib::DataSink& sink) {
                                      std::string chunk(std::min<size_t>(length, 1 << 20), 'x');
                                      return sink.write(chunk.data(), chunk.size());
                                    });
    });
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.status = 201;
      // Two values of one name, in this order on the wire.
      response.set_header("X-Twice", "b");
      response.set_header("X-Twice", "a");
      response.set_content(std::string("bytes\0\xff", 7), "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      response.set_content("late", "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", request.get_param_value("to"));
      (void)this;
    });
    server_.Post("/see-other", [](const httplib::Request&, httplib::Response& response) {
      response.status = 303;
      response.set_header("Location", "/hello");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Capability capability;
    capability.windows = {"main"};
    capability.scopes["http"] = {"https://*", "http://localhost:*", "http://127.0.0.1:*"};
    handle_->app_config.capabilities = {capability};
    ASSERT_TRUE(http_->init(*handle_).ok());
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::string local(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Result<Json> op(const std::string& operation, Json args, const std::string& window = "main") {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto answered = answer->get_future();
    auto caller = std::make_shared<FakeWindow>(*handle_, WindowSettings{.label = window});
    ComponentCall call{operation, std::move(args), caller, handle_,
                       PageReply([answer](Result<Json> result) { answer->set_value(result); })};
    EXPECT_TRUE(http_->call(call)) << operation;
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return fail("no answer");
    }
    return answered.get();
  }

  // The whole exchange as the page makes it; the response and its body.
  Result<Json> fetch(Json config, std::string* body = nullptr) {
    Result<Json> rid = op("fetch", Json{{"clientConfig", std::move(config)}});
    if (!rid) return rid;
    Result<Json> response = op("fetch_send", Json{{"rid", *rid}});
    if (!response) return response;
    Result<Json> bytes = op("fetch_read_body", Json{{"rid", (*response)["rid"]}});
    if (!bytes) return bytes;
    if (body != nullptr) *body = decode_base64(bytes->get<std::string>()).value();
    return response;
  }

  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The request of that path the server has answered; the server logs after answering, so
  // the hops of one exchange may be logged in any order.
  std::optional<httplib::Request> seen_at(const std::string& path) {
    std::optional<httplib::Request> found;
    wait_for_log([&] {
      for (const httplib::Request& request : seen()) {
        if (request.path == path) found = request;
      }
      return found.has_value();
    });
    return found;
  }
  void wait_for_log(const std::function<bool()>& done) {
    tolvy::testing::wait_until(done, std::chrono::seconds(5));
  }
  void clear_seen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<httplib::Request> seen_;
  std::shared_ptr<FakeAppHandle> handle_ = std::make_shared<FakeAppHandle>();
  std::unique_ptr<Component> http_ = http_component();
};

TEST_F(HttpTest, StatusOrderedHeadersAndBodyBytesReachThePage) {
  std::string body;
  Result<Json> response =
      fetch(Json{{"method", "GET"},
                 {"url", local("/hello")},
                 {"headers", Json::array({Json::array({"Accept-Language", "is"})})}},
            &body);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ((*response)["status"], 201);
  EXPECT_EQ((*response)["statusText"], "Created");
  EXPECT_EQ((*response)["url"], local("/hello"));
  std::vector<std::string> twice;
  for (const Json& header : (*response)["headers"]) {
    if (header[0] == "X-Twice") twice.push_back(header[1]);
  }
  EXPECT_EQ(twice, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(body, std::string("bytes\0\xff", 7));
  ASSERT_TRUE(seen_at("/hello").has_value());
  EXPECT_EQ(seen_at("/hello")->get_header_value("Accept-Language"), "is");

  std::string echoed;
  ASSERT_TRUE(
      fetch(Json{{"method", "post"},
                 {"url", local("/echo")},
                 {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
                 {"data", encode_base64(std::string("{\"a\":1}"))}},
            &echoed)
          .ok());
  EXPECT_EQ(echoed, "{\"a\":1}");
}

TEST_F(HttpTest, AnAnswerPastTheBoundFailsItsRequest) {
  std::string body;
  ASSERT_TRUE(fetch(Json{{"url", local("/big?bytes=3000000")}}, &body).ok());
  EXPECT_EQ(body.size(), 3000000u);
  Result<Json> refused =
      fetch(Json{{"url", local("/big?bytes=" + std::to_string(kMaxResponseBytes + 1))}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the answer is larger than 64 MiB");
}

TEST_F(HttpTest, AddressesOutsideTheScopeNeverConnect) {
  std::string port = std::to_string(port_);
  for (const std::string& address : std::vector<std::string>{
           "http://example.com:" + port + "/",
           "http://localhost:1@127.0.0.2:" + port + "/hello",
           "http://127.0.0.1.evil.example:" + port + "/",
           "ftp://127.0.0.1:" + port + "/",
           "file:///etc/passwd",
           "http://[::1]:" + port + "/hello",
           "not an address",
       }) {
    Result<Json> rid = op("fetch", Json{{"clientConfig", {{"url", address}}}});
    EXPECT_FALSE(rid.ok()) << address;
  }
  // The pointer window's page is granted no scope at all.
  Result<Json> pointer = op("fetch", Json{{"clientConfig", {{"url", local("/hello")}}}}, "pointer");
  ASSERT_FALSE(pointer.ok());
  EXPECT_EQ(pointer.error(), "url not allowed on the configured scope: " + local("/hello"));
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyInsideTheScope) {
  std::string body;
  ASSERT_TRUE(fetch(Json{{"url", local("/redirect?to=/hello")}}, &body).ok());
  EXPECT_EQ(body, std::string("bytes\0\xff", 7));

  Result<Json> away = fetch(Json{{"url", local("/redirect?to=http://example.com/")}});
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error(), "url not allowed on the configured scope: http://example.com/");

  // Another origin (localhost is another host than 127.0.0.1) does not get the credentials.
  clear_seen();
  std::string to = "http://localhost:" + std::to_string(port_) + "/hello";
  ASSERT_TRUE(fetch(Json{{"url", local("/redirect?to=" + to)},
                         {"headers", Json::array({Json::array({"Authorization", "Bearer secret"}),
                                                  Json::array({"X-Keep", "1"})})}})
                  .ok());
  std::optional<httplib::Request> hop = seen_at("/hello");
  ASSERT_TRUE(hop.has_value());
  EXPECT_FALSE(hop->has_header("Authorization"));
  EXPECT_EQ(hop->get_header_value("X-Keep"), "1");
  ASSERT_TRUE(seen_at("/redirect").has_value());
  EXPECT_EQ(seen_at("/redirect")->get_header_value("Authorization"), "Bearer secret");

  // With no redirect allowed the redirect itself is the answer, and nothing follows it.
  clear_seen();
  Result<Json> kept = fetch(Json{{"url", local("/redirect?to=" + to)}, {"maxRedirections", 0}});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)["status"], 302);
  ASSERT_TRUE(seen_at("/redirect").has_value());
  for (const httplib::Request& request : seen()) EXPECT_NE(request.path, "/hello");

  // 303 after a POST: a GET without the body.
  clear_seen();
  ASSERT_TRUE(fetch(Json{{"method", "POST"}, {"url", local("/see-other")}, {"data", "eA=="}}).ok());
  ASSERT_TRUE(seen_at("/hello").has_value());
  EXPECT_EQ(seen_at("/hello")->method, "GET");
  EXPECT_EQ(seen_at("/hello")->body, "");
}

TEST_F(HttpTest, BadRequestsAreRefusedBeforeSending) {
  struct Case {
    Json config;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"url", local("/hello")},
            {"headers", Json::array({Json::array({"X-A", "1\r\nX-Injected: 1"})})}},
       "invalid header X-A"},
      {Json{{"url", local("/hello")}, {"headers", Json::array({Json::array({"Bad Name", "1"})})}},
       "invalid header Bad Name"},
      {Json{{"url", local("/hello")}, {"method", "GET /x HTTP/1.1"}},
       "invalid method GET /X HTTP/1.1"},
      {Json{{"url", local("/echo")}, {"data", "***"}},
       "the body is not Base64 text: Invalid symbol 42, offset 0."},
      {Json{{"method", "GET"}}, "the request has no address"},
      {Json{{"url", local("/")}, {"connectTimeout", "soon"}},
       "the connect timeout is not a number of milliseconds"},
      {Json{{"url", local("/")}, {"maxRedirections", -1}}, "the redirect limit is not a count"},
  };
  for (const Case& c : cases) {
    Result<Json> rid = op("fetch", Json{{"clientConfig", c.config}});
    ASSERT_FALSE(rid.ok()) << c.config.dump();
    EXPECT_EQ(rid.error(), c.error);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTest, AStalledConnectEndsAtTheConnectTimeout) {
  // A listener whose queue is full: the kernel drops further connection attempts unanswered.
  tolvy::testing::LoopbackListener listener(0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  Result<Json> response = fetch(Json{{"url", url}, {"connectTimeout", 300}});
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("imeout"), std::string::npos)
      << response.error();  // libcurl words it two ways
  for (int fd : fillers) close(fd);
}

TEST_F(HttpTest, ACancelledRequestEndsAtOnce) {
  Result<Json> rid = op("fetch", Json{{"clientConfig", {{"url", local("/slow")}}}});
  ASSERT_TRUE(rid.ok());
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto answered = answer->get_future();
  auto caller = std::make_shared<FakeWindow>(*handle_, WindowSettings{.label = "main"});
  ComponentCall send{"fetch_send", Json{{"rid", *rid}}, caller, handle_,
                     PageReply([answer](Result<Json> result) { answer->set_value(result); })};
  ASSERT_TRUE(http_->call(send));
  // The body of a request still under way cannot be read: the event loop never waits for it.
  EXPECT_FALSE(op("fetch_read_body", Json{{"rid", *rid}}).ok());
  ASSERT_TRUE(op("fetch_cancel", Json{{"rid", *rid}}).ok());
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  Result<Json> cancelled = answered.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "the request was cancelled");
}

TEST_F(HttpTest, AFullTableMakesRoomWithoutEndingARequestUnderWay) {
  Result<Json> slow = op("fetch", Json{{"clientConfig", {{"url", local("/slow")}}}});
  ASSERT_TRUE(slow.ok());
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto answered = answer->get_future();
  auto caller = std::make_shared<FakeWindow>(*handle_, WindowSettings{.label = "main"});
  ComponentCall send{"fetch_send", Json{{"rid", *slow}}, caller, handle_,
                     PageReply([answer](Result<Json> result) { answer->set_value(result); })};
  ASSERT_TRUE(http_->call(send));
  // Failed exchanges and requests never sent fill the table well past its size.
  for (int i = 0; i < 300; ++i) {
    std::string url = i % 10 == 0 ? "http://127.0.0.1:1/refused" : local("/hello");
    Result<Json> rid = op("fetch", Json{{"clientConfig", {{"url", url}}}});
    ASSERT_TRUE(rid.ok()) << rid.error();
    if (i % 10 == 0) EXPECT_FALSE(op("fetch_send", Json{{"rid", *rid}}).ok());
  }
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<Json> response = answered.get();
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ((*response)["status"], 200);
  Result<Json> body = op("fetch_read_body", Json{{"rid", *slow}});
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(decode_base64(body->get<std::string>()).value(), "late");
}

// A failed exchange has nothing left to read: it leaves the table at once, and many of them never
// push out an answer whose body the page has yet to read.
TEST_F(HttpTest, FailedExchangesLeaveTheTableAndPushOutNoUnreadAnswer) {
  Result<Json> unread = op("fetch", Json{{"clientConfig", {{"url", local("/hello")}}}});
  ASSERT_TRUE(unread.ok());
  Result<Json> answered = op("fetch_send", Json{{"rid", *unread}});
  ASSERT_TRUE(answered.ok()) << answered.error();
  for (int i = 0; i < 300; ++i) {
    Result<Json> rid = op("fetch", Json{{"clientConfig", {{"url", "http://127.0.0.1:1/refused"}}}});
    ASSERT_TRUE(rid.ok()) << rid.error();
    ASSERT_FALSE(op("fetch_send", Json{{"rid", *rid}}).ok());
  }
  Result<Json> body = op("fetch_read_body", Json{{"rid", *unread}});
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(decode_base64(body->get<std::string>()).value(), std::string("bytes\0\xff", 7));
}

}  // namespace
}  // namespace tolvy::shell
