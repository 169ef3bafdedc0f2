// The listener against clients that are slow, huge, many or malformed, over real sockets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "server/core/crypto.h"
#include "server/testing/api_client.h"
#include "server/testing/raw_socket.h"

namespace tolvy::server {
namespace {

using testing::RawSocket;
using testing::status_of;

int port_of(const testing::TestServer& server) {
  std::string base = server.base();
  return std::stoi(base.substr(base.rfind(':') + 1));
}

std::unique_ptr<testing::TestServer> started(const std::function<void(ListenOptions&)>& adjust,
                                             const std::function<void(Router&)>& add_routes = {}) {
  Settings settings;
  settings.password_cost = PasswordCost::kMinimal;
  settings.threads = 2;
  auto server = testing::TestServer::start(Database::Engine::kSqlite, settings, adjust, add_routes);
  EXPECT_TRUE(server.ok()) << server.error();
  return server.ok() ? std::move(*server) : nullptr;
}

TEST(Http, SlowClientsHoldNoWorkerAndRunOutOfTime) {
  auto server = started([](ListenOptions& o) { o.header_seconds = 1; });
  ASSERT_TRUE(server);
  int port = port_of(*server);
  // More slow clients than workers: half never finish their headers, half drip a body.
  std::vector<RawSocket> slow;
  for (int i = 0; i < 6; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().ok());
    slow.back().send(i % 2 == 0 ? "GET /v1/auth/providers HTTP/1.1\r\nHo"
                                : "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: 60000\r\n\r\n{\"em");
  }
  testing::ApiClient normal(server->base());
  EXPECT_EQ(normal.get("/v1/auth/providers").status, 200);

  for (RawSocket& socket : slow) {
    socket.send("a");
    bool closed = false;
    socket.receive_all(8000, &closed);
    EXPECT_TRUE(closed) << "a slow client outlived its deadline";
  }
}

TEST(Http, BoundsAndFraming) {
  auto server = started({});
  ASSERT_TRUE(server);
  int port = port_of(*server);
  std::string many_headers;
  for (int i = 0; i < 20; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    size_t chunked_bytes;  // then this many bytes of chunked body
    int status;
  };
  const Case cases[] = {
      {"header block too large",
       "GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 0, 431},
      {"one header line too large",
       "GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'b') +
           "\r\n\r\n",
       0, 431},
      {"length over the route's limit, refused before the body",
       "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\n\r\n", 0, 413},
      {"chunked body over the route's limit",
       "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 4 << 20,
       413},
      {"not HTTP", "NONSENSE\r\n\r\n", 0, 400},
      {"a range is not served in parts",
       "GET /terms HTTP/1.1\r\nHost: x\r\nRange: bytes=0-10,20-30\r\nConnection: close\r\n\r\n", 0,
       200},
      {"continue before the body",
       "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "2\r\nConnection: close\r\n\r\n",
       0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(port);
    ASSERT_TRUE(socket.ok());
    socket.send(c.request);
    std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (size_t sent = 0; sent < c.chunked_bytes; sent += 0x10000) {
      if (!socket.send(chunk)) break;
    }
    std::string reply =
        c.status == 100 ? socket.receive(5000).value_or("") : socket.receive_all(5000);
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(reply.find("206"), std::string::npos);
    }
    if (c.status == 100) {
      socket.send("{}");
      reply += socket.receive_all(5000);
      EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"code\":\"missing_field\""), std::string::npos) << reply;
    }
  }

  // Two requests in one write are both answered, in order, on the kept connection.
  RawSocket kept(port);
  kept.send(
      "GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = kept.receive_all(5000);
  size_t second = both.find("HTTP/1.1 404");
  EXPECT_EQ(status_of(both), 200) << both;
  EXPECT_NE(second, std::string::npos) << both;
}

TEST(Http, CapsConnectionsPerAddressAndClosesIdleOnes) {
  auto server = started([](ListenOptions& o) {
    o.max_connections_per_address = 3;
    o.idle_seconds = 1;
  });
  ASSERT_TRUE(server);
  int port = port_of(*server);
  std::vector<RawSocket> held;
  for (int i = 0; i < 3; ++i) held.emplace_back(port, "127.0.0.5");
  RawSocket over(port, "127.0.0.5");
  ASSERT_TRUE(over.ok());  // the kernel accepts; the server closes it at once
  over.send("GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(over.receive_all(3000, &closed), "");
  EXPECT_TRUE(closed);

  RawSocket other(port, "127.0.0.6");
  other.send("GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(other.receive(3000).value_or("")), 200);

  for (RawSocket& socket : held) {
    socket.receive_all(5000, &closed);
    EXPECT_TRUE(closed) << "an idle connection outlived the idle time";
  }
}

TEST(Http, ConnectionsHeldAtOnceAreServedOnEveryIoThread) {
  auto server = started([](ListenOptions& o) { o.io_threads = 4; });
  ASSERT_TRUE(server);
  // Held together, they are dealt out over the threads, two to each; a thread that did not
  // serve would leave its connections unanswered. Each answers twice on its kept connection.
  std::vector<RawSocket> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(port_of(*server));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < held.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i) + ", request " + std::to_string(round));
      ASSERT_TRUE(held[i].send("GET /v1/auth/providers HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(status_of(held[i].receive(5000).value_or("")), 200);
    }
  }
}

TEST(Http, StopClosesSlowClientsWithoutWaitingForThem) {
  auto server = started([](ListenOptions& o) { o.header_seconds = 60; });
  ASSERT_TRUE(server);
  std::vector<RawSocket> slow;
  for (int i = 0; i < 5; ++i) {
    slow.emplace_back(port_of(*server));
    slow.back().send("GET /v1/auth/providers HTTP/1.1\r\n");
  }
  testing::ApiClient(server->base()).get("/v1/auth/providers");
  server.reset();
  for (RawSocket& socket : slow) {
    bool closed = false;
    socket.receive_all(3000, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST(Http, AClientThatHangsUpCancelsItsUpstreamRequest) {
  tolvy::testing::TempFolder folder;
  std::string cert = (folder.path() / "cert.pem").string();
  std::string key = (folder.path() / "key.pem").string();
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // An upstream route of the test's own that waits until it is cancelled or `ms` have passed,
  // and says which it was.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  std::vector<bool> outcomes;
  auto wait = [&](Call& call) {
    {
      std::lock_guard lock(mutex);
      ++entered;
      changed.notify_all();
    }
    int ms = std::stoi(call.request.query_value("ms"));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!call.request.cancelled->load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool cancelled = call.request.cancelled->load();
    std::lock_guard lock(mutex);
    outcomes.push_back(cancelled);
    changed.notify_all();
    return Reply::json({{"cancelled", cancelled}});
  };
  auto add = [&](Router& router) {
    router.add({"GET", "/test/wait", Access::kPublic, wait, kPublicBodyBytes, false, true});
  };
  // Once the handler has taken `count` requests, and then once it has ended `count`.
  auto until_entered = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
  };
  auto outcome = [&](size_t count) -> std::optional<bool> {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30),
                          [&] { return outcomes.size() >= count; })) {
      return std::nullopt;
    }
    return outcomes[count - 1];
  };

  auto plain = started({}, add);
  ASSERT_TRUE(plain);
  {
    RawSocket socket(port_of(*plain));
    socket.send("GET /test/wait?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(until_entered(1));
  }
  EXPECT_EQ(outcome(1), std::optional<bool>(true)) << "a closed connection was not noticed";

  // A client that sends its next request while it waits has not gone: that request is kept
  // and answered after the first.
  RawSocket kept(port_of(*plain));
  kept.send("GET /test/wait?ms=700 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(until_entered(2));
  kept.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = kept.receive_all(10000);
  EXPECT_EQ(outcome(2), std::optional<bool>(false));
  EXPECT_NE(both.find("{\"cancelled\":false}"), std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 404"), std::string::npos) << both;
  plain.reset();

  // Over TLS the client's close comes as an alert and then the end of the stream.
  auto tls = started(
      [&](ListenOptions& o) {
        o.tls_cert = cert;
        o.tls_key = key;
      },
      add);
  ASSERT_TRUE(tls);
  httplib::Client client("https://127.0.0.1:" + std::to_string(port_of(*tls)));
  client.set_ca_cert_path(cert);
  client.set_read_timeout(1, 0);
  EXPECT_FALSE(client.Get("/test/wait?ms=20000"));
  client.stop();
  EXPECT_EQ(outcome(3), std::optional<bool>(true)) << "a closed TLS connection was not noticed";
}

// The 503 a client gets when the server cannot take its request now: framed, with a wait.
void expect_busy(const testing::Answer& answer, const char* retry_after) {
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.json.value("code", ""), "busy") << answer.body;
  EXPECT_EQ(answer.header("retry-after").value_or(""), retry_after);
}

TEST(Http, EveryWorkerBusyAndTheQueueFullIsBusyAtOnce) {
  // A route of this test's own that holds its worker until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
  auto hold = [&](Call&) {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return Reply::json({{"held", true}});
  };
  auto server = started(
      [](ListenOptions& o) {
        o.threads = 1;
        o.queue_limit = 1;
      },
      [&](Router& router) {
        router.add({"GET", "/test/hold", Access::kPublic, hold});
      });
  ASSERT_TRUE(server);
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  };

  testing::Answer held;
  std::thread holder([&] { held = testing::ApiClient(server->base()).get("/test/hold"); });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 1; })) {
      lock.unlock();
      let_go();
      holder.join();
      FAIL() << "the held request never reached its worker";
    }
  }
  // The one worker is held: of two more requests one waits in the queue, the other finds it
  // full. Which is which depends on their arrival.
  testing::Answer answers[2];
  int done = 0;
  std::vector<std::thread> others;
  for (testing::Answer& answer : answers) {
    others.emplace_back([&] {
      testing::Answer got = testing::ApiClient(server->base()).get("/v1/auth/providers");
      std::lock_guard lock(mutex);
      answer = got;
      ++done;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done > 0; }));
    EXPECT_EQ(done, 1) << "a request was answered while the only worker was held";
  }
  let_go();
  holder.join();
  for (std::thread& other : others) other.join();

  EXPECT_EQ(held.status, 200);
  const testing::Answer& refused = answers[0].status == 503 ? answers[0] : answers[1];
  const testing::Answer& queued = answers[0].status == 503 ? answers[1] : answers[0];
  expect_busy(refused, "2");
  EXPECT_EQ(queued.status, 200) << "the queued request was lost";
  EXPECT_EQ(testing::ApiClient(server->base()).get("/v1/auth/providers").status, 200);
}

TEST(Http, PasswordHashingBeyondItsTurnsIsBusy) {
  auto server = started({});
  ASSERT_TRUE(server);
  struct Restore {
    ~Restore() { set_password_turns(kPasswordHashesAtOnce, kPasswordHashesWaiting); }
  } restore;
  testing::ApiClient client(server->base());
  const Json signup{
      {"email", "ann@example.com"}, {"password", "a password"}, {"acceptTerms", true}};
  auto login = [&](const char* password) {
    return client.post("/v1/auth/login", {{"email", "ann@example.com"}, {"password", password}});
  };

  // No turn free and no place to wait: sign-up and sign-in (the unknown address's stand-in check
  // included) answer busy at once.
  set_password_turns(0, 0);
  expect_busy(client.post("/v1/auth/register", signup), "5");
  expect_busy(login("a password"), "5");

  // One turn: each hash gives it back, whatever its outcome, and the refused sign-up left no
  // account behind.
  set_password_turns(1, 0);
  EXPECT_EQ(client.post("/v1/auth/register", signup).status, 200);
  EXPECT_EQ(login("wrong password").json.value("code", ""), "invalid_credentials");
  EXPECT_EQ(login("a password").status, 200);
  EXPECT_EQ(client.post("/v1/auth/register", signup).json.value("code", ""), "email_taken");
}

// Password work has workers and a queue of its own: while every hash waits for its turn, the
// other requests still find their worker, a sign-up beyond the password queue is busy at once,
// and the waiting ones are answered once hashing goes on.
TEST(Http, PasswordWorkHoldsNoneOfTheOtherWorkers) {
  auto server = started([](ListenOptions& o) {
    o.threads = 1;
    o.password_threads = 1;
    o.password_queue_limit = 2;
  });
  ASSERT_TRUE(server);
  struct Restore {
    ~Restore() { set_password_turns(kPasswordHashesAtOnce, kPasswordHashesWaiting); }
  } restore;
  set_password_turns(0, kPasswordHashesWaiting);  // every hash waits

  // One more sign-up than the password worker and its queue hold.
  std::vector<RawSocket> signups;
  for (int i = 0; i < 4; ++i) {
    std::string body = Json({{"email", "u" + std::to_string(i) + "@example.com"},
                             {"password", "a password"},
                             {"acceptTerms", true}})
                           .dump();
    signups.emplace_back(port_of(*server));
    signups.back().send(
        "POST /v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // A refusal comes at once (two when all four arrive before the worker takes the first).
  std::vector<int> status(signups.size(), 0);
  int busy = 0;
  for (int tries = 0; busy == 0 && tries < 100; ++tries) {
    for (size_t i = 0; i < signups.size(); ++i) {
      if (status[i] != 0) continue;
      std::optional<std::string> got = signups[i].receive(20);
      if (got && !got->empty()) status[i] = status_of(*got + signups[i].receive_all(2000));
      if (status[i] == 503) ++busy;
    }
  }
  EXPECT_GE(busy, 1);

  testing::ApiClient client(server->base());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/v1/auth/providers").status, 200);

  set_password_turns(1, kPasswordHashesWaiting);
  for (size_t i = 0; i < signups.size(); ++i) {
    if (status[i] == 0) status[i] = status_of(signups[i].receive_all(10000));
  }
  auto refused = std::count(status.begin(), status.end(), 503);
  EXPECT_TRUE(refused == 1 || refused == 2) << refused;
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 4 - refused);
}

TEST(Http, LargeBodiesOnlyForSessionsWithinTimeAndBudget) {
  auto server = started([](ListenOptions& o) {
    o.body_min_bytes_per_second = 1;  // only the time in all ends a body here
    o.body_max_seconds = 2;
    o.max_pending_body_bytes = 3 << 20;
  });
  ASSERT_TRUE(server);
  int port = port_of(*server);
  testing::ApiClient signup(server->base());
  testing::Answer made = signup.post(
      "/v1/auth/register",
      {{"email", "ada@example.com"}, {"password", "a password"}, {"acceptTerms", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string token = made.json.value("token", "");
  auto large = [](const std::string& authorization, size_t length) {
    return "PUT /v1/sync/state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           authorization + "Content-Length: " + std::to_string(length) + "\r\n\r\n{\"items\":";
  };

  // A token that names no session, or none, gets its 401 before the body: nothing more sent.
  for (std::string authorization : {std::string("Authorization: Bearer x\r\n"), std::string()}) {
    RawSocket socket(port);
    ASSERT_TRUE(socket.send(large(authorization, 30 << 20)));
    std::string reply = socket.receive_all(3000);
    EXPECT_EQ(status_of(reply), 401) << reply.substr(0, 300);
    EXPECT_NE(reply.find("\"code\":\"unauthorized\""), std::string::npos);
  }

  // A session's large body holds part of the budget until it ends; past the budget, 503.
  std::string mine = "Authorization: Bearer " + token + "\r\n";
  RawSocket first(port);
  ASSERT_TRUE(first.send(large(mine, 2 << 20)));
  std::optional<std::string> early = first.receive(300);
  EXPECT_TRUE(early && early->empty());
  RawSocket second(port);
  ASSERT_TRUE(second.send(large(mine, 2 << 20)));
  EXPECT_EQ(status_of(second.receive_all(3000)), 503);
  // The first runs out of time though it keeps to the rate, and gives its share back.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = !first.send("[");
    first.receive(100);
  }
  first.receive_all(4000, &closed);
  EXPECT_TRUE(closed);
  // The stream closes on its deadline a moment before the reader gives the share back, so a
  // new large body may still meet the full budget at first; it must be taken soon after.
  bool taken = false;
  for (int i = 0; i < 30 && !taken; ++i) {
    RawSocket fourth(port);
    ASSERT_TRUE(fourth.send(large(mine, 2 << 20)));
    taken = status_of(fourth.receive(500).value_or("")) != 503;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace tolvy::server
