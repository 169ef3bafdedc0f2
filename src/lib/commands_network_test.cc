#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lib/command_testing.h"

namespace tolvy {
namespace {

class NetworkCommandsTest : public testing::CommandTest {};

void send_to(uint16_t port, std::string_view text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  char buffer[512];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

TEST_F(NetworkCommandsTest, SignInRedirectReachesThePage) {
  Json port = value("oauth_listen", Json::object());
  ASSERT_TRUE(port.is_number_unsigned());
  auto waited = std::async(std::launch::async, [&] {
    return call_waiting("oauth_wait", {{"port", port}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

}  // namespace
}  // namespace tolvy
