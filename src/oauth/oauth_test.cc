#include "oauth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"

namespace tolvy::oauth {
namespace {

using namespace std::chrono_literals;

TEST(OAuthQueryTest, DecodesValuesAsForms) {
  struct Case {
    std::string raw, decoded;
  };
  const Case cases[] = {
      {"%41", "A"},
      {"%zz", "%zz"},
      {"a+b%2Bc", "a b+c"},
      {"+", " "},
      {"%C3%A9", "\xC3\xA9"},
      {"%C3%A1", "\xC3\xA1"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},  // a character cut short
      {"ab%", "ab%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%2b%2B", "++"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_query_value(c.raw), c.decoded) << c.raw;
}

TEST(OAuthQueryTest, SplitsTheQueryBeforeDecodingIt) {
  struct Case {
    std::string line;
    CallbackQuery query;
  };
  const Case cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", {{"code", "abc"}, {"state", "xyz"}}},
      {"GET /callback?error=access_denied&error_description=User+denied%20access HTTP/1.1",
       {{"error", "access_denied"}, {"error_description", "User denied access"}}},
      {"GET /callback HTTP/1.1", {{"", ""}}},
      {"GET /callback?code=&x HTTP/1.1", {{"code", ""}, {"x", ""}}},
      {"GET /callback?a=1&a=2 HTTP/1.1", {{"a", "2"}}},
      {"GET /callback?a=b=c HTTP/1.1", {{"a", "b=c"}}},
      {"GET /callback?code=a%26b%3Dc HTTP/1.1", {{"code", "a&b=c"}}},
      {"GET /callback?a&&b HTTP/1.1", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"GET \t /callback?k=v\xC2\xA0HTTP/1.1", {{"k", "v"}}},  // runs of Unicode white space
      {"GET /callbackx?code=1 HTTP/1.1", {{"code", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_callback_query(c.line), c.query) << c.line;
}

TEST(OAuthQueryTest, ReplyPageSaysWhetherACodeCame) {
  std::string success = reply_page({{"code", ""}});
  std::string failure = reply_page({{"error", "x"}});
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
  EXPECT_EQ(success.substr(0, head.size()), head);
  EXPECT_NE(success.find("Content-Length: 193\r\nConnection: close\r\n\r\n<!doctype html>"),
            std::string::npos);
  EXPECT_EQ(success.substr(success.find("\r\n\r\n") + 4).size(), 193u);
  EXPECT_EQ(failure.substr(failure.find("\r\n\r\n") + 4).size(), 150u);
  EXPECT_EQ(success.substr(success.size() - 67),
            "<h2>Connected. You can close this window and go back to Tolvy.</h2>");
  EXPECT_NE(failure.find("Content-Length: 150\r\n"), std::string::npos);
  EXPECT_EQ(failure.substr(failure.size() - 24), "<h2>Sign-in failed.</h2>");
  EXPECT_EQ(reply_page({{"Code", "x"}}), failure);  // the name is case-sensitive
}

// A clock that moves only when told to, or by a fixed step at every reading.
struct TestClock {
  std::atomic<int64_t> seconds{1000};
  std::atomic<int64_t> step{0};
  Clock clock() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.fetch_add(step)));
    };
  }
};

// A browser's side of the loopback connection.
using Client = tolvy::testing::LoopbackClient;

TEST(OAuthReceiverTest, StrayRequestsAreDroppedAndTheCallbackAnswered) {
  Receiver receiver;
  Result<uint16_t> port = receiver.listen();
  ASSERT_TRUE(port.ok()) << port.error();
  auto waited = std::async(std::launch::async, [&] { return receiver.wait(*port); });

  Client silent(*port);  // a speculative connection that never sends
  ASSERT_TRUE(silent.connected());
  Client favicon(*port);
  favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(favicon.read_all(), "");  // closed without a reply

  Client browser(*port);
  browser.send("GET /call");  // a request line that arrives in pieces
  std::this_thread::sleep_for(50ms);
  browser.send("back?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
  std::string reply = browser.read_all();
  EXPECT_EQ(reply, reply_page({{"code", "abc"}, {"state", "xyz"}}));

  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  Result<CallbackQuery> query = waited.get();
  ASSERT_TRUE(query.ok()) << query.error();
  EXPECT_EQ(*query, (CallbackQuery{{"code", "abc"}, {"state", "xyz"}}));
  EXPECT_FALSE(Client(*port).connected());  // the listener is closed
}

// Another local program that learns the port cannot end the sign-in: its callback of another
// state (or none) is answered with a page of its own, and the browser's still finds the wait.
TEST(OAuthReceiverTest, ACallbackOfAnotherStateIsAnsweredAndTheWaitGoesOn) {
  Receiver receiver;
  Result<uint16_t> port = receiver.listen();
  ASSERT_TRUE(port.ok()) << port.error();
  auto waited =
      std::async(std::launch::async, [&] { return receiver.wait(*port, std::string("right")); });
  for (const char* line : {"GET /callback?code=evil&state=wrong HTTP/1.1\r\n\r\n",
                           "GET /callback?code=evil HTTP/1.1\r\n\r\n",
                           "GET /callback?code=evil&state=righ HTTP/1.1\r\n\r\n"}) {
    Client intruder(*port);
    intruder.send(line);
    EXPECT_EQ(intruder.read_all(), stray_reply_page()) << line;
  }
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  Client browser(*port);
  browser.send("GET /callback?code=abc&state=right HTTP/1.1\r\n\r\n");
  EXPECT_EQ(browser.read_all(), reply_page({{"code", "abc"}, {"state", "right"}}));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*waited.get(), (CallbackQuery{{"code", "abc"}, {"state", "right"}}));
  EXPECT_NE(stray_reply_page().find("This is not the sign-in Tolvy is waiting for."),
            std::string::npos);
}

TEST(OAuthReceiverTest, ListenersAreBoundedUntilTheirWaitsEnd) {
  TestClock time;
  Receiver receiver(time.clock());
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < kMaxListeners; ++i) {
    Result<uint16_t> port = receiver.listen();
    ASSERT_TRUE(port.ok()) << port.error();
    ports.push_back(*port);
  }
  Result<uint16_t> refused = receiver.listen();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTooManyListeners);
  // One taken by a wait still counts; once that wait has ended its listener is closed and
  // makes room.
  auto waited = std::async(std::launch::async, [&] { return receiver.wait(ports[0]); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(receiver.listen().ok());
  Client(ports[0]).send("GET /callback?code=1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  EXPECT_FALSE(Client(ports[0]).connected());
  EXPECT_TRUE(receiver.listen().ok());
  // The rest close at their deadline, and make room too.
  time.seconds += 300;
  EXPECT_EQ(receiver.pending_count(), 0u);
  for (size_t i = 0; i < kMaxListeners; ++i) EXPECT_TRUE(receiver.listen().ok());
}

TEST(OAuthReceiverTest, APortIsWaitedOnOnce) {
  // The real clock; a reading from another thread than the test's means that the first wait has
  // the pending list, and once it lets go of it, the port too.
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> read_by_wait{false};
  Receiver receiver([&] {
    if (std::this_thread::get_id() != test_thread) read_by_wait = true;
    return std::chrono::steady_clock::now();
  });
  EXPECT_EQ(receiver.wait(1).error(), "unknown port");
  Result<uint16_t> port = receiver.listen();
  ASSERT_TRUE(port.ok());
  auto first = std::async(std::launch::async, [&] { return receiver.wait(*port); });
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!read_by_wait && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(read_by_wait);
  EXPECT_EQ(receiver.wait(*port).error(), "unknown port");  // while the first still waits
  Client(*port).send("GET /callback?error=denied HTTP/1.1\r\n\r\n");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*first.get(), (CallbackQuery{{"error", "denied"}}));
  EXPECT_EQ(receiver.wait(*port).error(), "unknown port");
}

TEST(OAuthReceiverTest, WaitEndsAtTheDeadlineEvenWithASilentConnection) {
  TestClock time;
  Receiver receiver(time.clock());
  Result<uint16_t> port = receiver.listen();
  ASSERT_TRUE(port.ok());
  Client silent(*port);
  time.step = 40;
  Result<CallbackQuery> query = receiver.wait(*port);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), "Sign-in timed out.");
  EXPECT_FALSE(Client(*port).connected());
}

TEST(OAuthReceiverTest, AListenerNeverWaitedForExpires) {
  TestClock time;
  Receiver receiver(time.clock());
  Result<uint16_t> old_port = receiver.listen();
  ASSERT_TRUE(old_port.ok());
  time.seconds += 299;
  Result<uint16_t> young_port = receiver.listen();
  EXPECT_EQ(receiver.pending_count(), 2u);
  time.seconds += 1;
  EXPECT_EQ(receiver.pending_count(), 1u);
  EXPECT_EQ(receiver.wait(*old_port).error(), "unknown port");
  EXPECT_FALSE(Client(*old_port).connected());
  EXPECT_TRUE(Client(*young_port).connected());
}

}  // namespace
}  // namespace tolvy::oauth
