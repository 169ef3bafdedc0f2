#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/command_testing.h"
#include "platform/testing/loopback.h"

namespace tolvy {
namespace {

class NetworkCommandsTest : public testing::CommandTest {};

void send_to(uint16_t port, std::string_view text) {
  testing::LoopbackClient browser(port);
  ASSERT_TRUE(browser.connected());
  browser.send(text);
  browser.read_all();
}

TEST_F(NetworkCommandsTest, SignInRedirectReachesThePage) {
  Json port = value("oauth_listen", Json::object());
  ASSERT_TRUE(port.is_number_unsigned());
  auto waited = std::async(std::launch::async, [&] {
    return call_waiting("oauth_wait", {{"port", port}});
  });
  // The listener is open since oauth_listen: the request waits in its queue until the wait
  // takes it, whichever comes first.
  send_to(port.get<uint16_t>(), "GET /callback?code=c%C3%A1&state=s+t HTTP/1.1\r\n\r\n");
  Result<Json> answer = waited.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"code", "c\xC3\xA1"}, {"state", "s t"}}));
  EXPECT_EQ(call_waiting("oauth_wait", {{"port", port}}).error(), "unknown port");
}

TEST_F(NetworkCommandsTest, SignInWaitRejectsABadPortFromItsTask) {
  for (Json port : {Json(65536), Json(-1), Json("1")}) {
    Result<Json> answer = call_waiting("oauth_wait", {{"port", port}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("invalid args `port` for command `oauth_wait`: ", 0), 0u)
        << answer.error();
  }
}

// ssh_run against a stand-in client on the PATH that prints its arguments, one a line.
class SshCommandTest : public NetworkCommandsTest {
 protected:
  void SetUp() override {
    NetworkCommandsTest::SetUp();
    std::filesystem::path script = bin_.path() / "ssh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
    chmod(script.c_str(), 0755);
    env_.set("PATH", bin_.path().string());
    env_.set("HOME", "/home/someone");
  }

  // The arguments the client got, or the rejection.
  std::string run(const std::string& args_text) {
    auto parsed = CommandArgs::parse(args_text);
    EXPECT_TRUE(parsed.ok()) << args_text;
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto answered = answer->get_future();
    CommandCall command{"ssh_run", *parsed, handle_, "main",
                        shell::PageReply([answer](Result<Json> r) { answer->set_value(r); })};
    EXPECT_TRUE(dispatch_command(std::move(command)));
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Result<Json> result = answered.get();
    if (!result.ok()) return result.error();
    EXPECT_EQ(result->at("code"), 0);
    EXPECT_EQ(result->at("timed_out"), false);
    return result->at("stdout").get<std::string>();
  }

  testing::TempFolder bin_;
  testing::ScopedEnv env_;
};

const char* kFixed =
    "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n-o\nStrictHostKeyChecking=accept-new\n-o\n"
    "ServerAliveInterval=15\n";

TEST_F(SshCommandTest, TargetAsObjectOrArray) {
  struct Case {
    std::string args;
    std::string client;
  };
  const Case cases[] = {
      {R"({"target": {"host": "h", "user": "u"}, "command": "ls"})", "-p\n22\nu@h\n--\nls\n"},
      {R"({"target": {"host": "h", "user": "u", "port": null, "identity": null, "x": 1},
           "command": "ls", "timeout": null})",
       "-p\n22\nu@h\n--\nls\n"},
      {R"({"target": ["h", "u", 2200, "~/.ssh/k"], "command": "a b"})",
       "-p\n2200\n-i\n/home/someone/.ssh/k\n-o\nIdentitiesOnly=yes\nu@h\n--\na b\n"},
      {R"({"target": ["h", "u", 0, ""], "command": "", "timeout": 7})", "-p\n0\nu@h\n--\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), kFixed + c.client) << c.args;
}

TEST_F(SshCommandTest, BadTargetsAreRejected) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string prefix = "invalid args `target` for command `ssh_run`: ";
  const Case cases[] = {
      {R"({"command": "ls"})", prefix + "command ssh_run missing required key target"},
      {R"({"target": {"host": "h"}, "command": "ls"})", prefix + "missing field `user`"},
      {R"({"target": {"host": "h", "user": "u", "host": "g"}, "command": "ls"})",
       prefix + "duplicate field `host`"},
      {R"({"target": {"host": "h", "user": "u", "port": 65536}, "command": "ls"})",
       prefix + "invalid value: integer `65536`, expected u16"},
      {R"({"target": {"host": "h", "user": "u", "port": -1}, "command": "ls"})",
       prefix + "invalid value: integer `-1`, expected u16"},
      {R"({"target": ["h", "u", 22], "command": "ls"})",
       prefix + "invalid length 3, expected struct Target with 4 elements"},
      {R"({"target": "h", "command": "ls"})",
       prefix + "invalid type: string \"h\", expected struct Target"},
      {R"({"target": {"host": "h", "user": "u"}})",
       "invalid args `command` for command `ssh_run`: command ssh_run missing required key "
       "command"},
      {R"({"target": {"host": "h", "user": "u"}, "command": "ls", "timeout": -5})",
       "invalid args `timeout` for command `ssh_run`: invalid value: integer `-5`, expected u64"},
      {R"({"target": {"host": "-oProxyCommand=x", "user": "u"}, "command": "ls"})",
       "Invalid host or user."},
      {R"({"target": {"host": "h", "user": "u;id"}, "command": "ls"})", "Invalid host or user."},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.error) << c.args;
}

}  // namespace
}  // namespace tolvy
