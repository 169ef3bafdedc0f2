// Upstream calls against a stand-in on loopback: which addresses are refused before any
// connection, what reaches the service, and what a failure says.
#include "server/upstream/upstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/testing/fake_upstream.h"
#include "server/testing/raw_socket.h"

namespace tolvy::server {
namespace {

TEST(Upstream, AddressesRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://example.com/v1", "plain HTTP is only for loopback"},
      {"http://10.0.0.1/v1", "plain HTTP is only for loopback"},
      // A name may resolve anywhere: only the literal loopback addresses take plain HTTP.
      {"http://localhost:1/v1", "plain HTTP is only for loopback"},
      // The host here is example.com, whatever comes before the "@".
      {"http://127.0.0.1@example.com/v1", "not a server address"},
      {"https://user:secret@example.com/v1", "not a server address"},
      {"ftp://127.0.0.1/v1", "not an HTTP address"},
      {"/v1/customers", "not an absolute address"},
  };
  for (const Case& c : cases) {
    Result<UpstreamReply> reply = call_upstream({"GET", c.url});
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.error(), "upstream address: " + c.error) << c.url;
  }
  EXPECT_FALSE(call_upstream({"PUT", "https://example.com/v1"}).ok());
}

TEST(Upstream, CallsOnOwnAndKeptConnections) {
  testing::FakeUpstream fake;
  fake.on("POST", "/v1/form", [](const testing::SeenRequest& seen) {
    return testing::FakeAnswer{201, "got " + seen.form.at("a"), "text/plain"};
  });
  fake.on("DELETE", "/v1/thing", [](const testing::SeenRequest& seen) {
    return testing::FakeAnswer{200, seen.body};
  });
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "own");
    UpstreamRequest post{"POST",
                         fake.base() + "/v1/form?x=1",
                         {{"Authorization", "Bearer k"}},
                         form_encode({{"a", "b c"}}),
                         "application/x-www-form-urlencoded"};
    post.keep_connection = keep;
    Result<UpstreamReply> posted = call_upstream(post);
    ASSERT_TRUE(posted.ok()) << posted.error();
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "got b c");
    EXPECT_EQ(posted->content_type, "text/plain");

    // A kept connection's next call carries none of the last call's headers or body.
    UpstreamRequest removal{
        "DELETE", fake.base() + "/v1/thing", {}, R"({"id":1})", "application/json"};
    removal.keep_connection = keep;
    Result<UpstreamReply> removed = call_upstream(removal);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed->body, R"({"id":1})");
    Result<UpstreamReply> missing = call_upstream({"GET", fake.base() + "/v1/none"});
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);  // any status is an answer
  }
  std::vector<testing::SeenRequest> seen = fake.seen("/v1/thing");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].headers.count("expect"), 0u);
}

// A stand-in dropped as soon as it is made (a test that needed only its address) still stops.
TEST(Upstream, StandInStoppedAtOnceStops) {
  for (int i = 0; i < 20; ++i) testing::FakeUpstream dropped;
}

TEST(Upstream, FailuresNameTheHostAndTheCause) {
  int closed_port = testing::free_port();
  ASSERT_NE(closed_port, 0);
  Result<UpstreamReply> refused =
      call_upstream({"GET",
                     "http://127.0.0.1:" + std::to_string(closed_port) + "/v1",
                     {{"Authorization", "Bearer secret-key"}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("127.0.0.1: ", 0), 0u) << refused.error();
  EXPECT_EQ(refused.error().find("secret-key"), std::string::npos);

  testing::FakeUpstream slow;
  slow.on("GET", "/v1/slow", [](const testing::SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return testing::FakeAnswer{};
  });
  UpstreamRequest request{"GET", slow.base() + "/v1/slow"};
  request.read_timeout_seconds = 1;
  Result<UpstreamReply> late = call_upstream(request);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().rfind("127.0.0.1: ", 0), 0u) << late.error();
}

}  // namespace
}  // namespace tolvy::server
