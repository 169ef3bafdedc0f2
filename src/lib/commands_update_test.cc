// The self-update's commands as the dispatcher runs them; the download, the
// verification and the swap themselves are tested beside them in src/winupdate.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "lib/command_testing.h"

namespace tolvy {
namespace {

class UpdateCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("XDG_CACHE_HOME", (data_.path() / "cache").string());
    handle_->app_config.identifier = "app.tolvy.desktop";
  }
  testing::ScopedEnv env_;
};

TEST_F(UpdateCommands, DownloadDecodesItsArgumentsInItsTaskAndWantsHttps) {
  EXPECT_EQ(call_waiting("win_update_download", {{"url", "https://127.0.0.1:1/u"}}).error(),
            "invalid args `signature` for command `win_update_download`: command "
            "win_update_download missing required key signature");
  EXPECT_EQ(call_waiting("win_update_download", {{"url", "http://x/u.zip"}, {"signature", "c2ln"}})
                .error(),
            "Updates must come over HTTPS.");
  Result<Json> refused =
      call_waiting("win_update_download", {{"url", "https://127.0.0.1:1/u"}, {"signature", "s"}});
  EXPECT_THAT(refused.error(), ::testing::StartsWith("error sending request for url ("));
}

TEST_F(UpdateCommands, DownloadsThatHangLeaveTheWorkersFree) {
  // A server that takes connections and never answers the TLS handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/u";

  std::vector<std::future<Result<Json>>> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] {
      return call_waiting("win_update_download", {{"url", silent}, {"signature", "s"}},
                          std::chrono::seconds(60));
    }));
  }
  // Two downloads (as many as the runtime has workers) are in their handshakes.
  std::vector<int> accepted;
  for (int i = 0; i < 2; ++i) {
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    accepted.push_back(::accept(listener, nullptr, nullptr));
  }
  // Well inside the download's 30 s connection limit: a worker held by a download shows here.
  EXPECT_FALSE(
      call_waiting("win_update_download", {{"url", silent}}, std::chrono::seconds(10)).ok());
  for (int fd : accepted) ::close(fd);
  ::close(listener);
  for (auto& download : downloads) EXPECT_FALSE(download.get().ok());
}

TEST_F(UpdateCommands, ApplyWithoutADownloadAndTheReplacedTest) {
  EXPECT_EQ(rejection("win_update_apply", Json::object()), "No downloaded update.");
  EXPECT_TRUE(std::filesystem::is_directory(data_.path() / "cache/app.tolvy.desktop/update"));
  EXPECT_FALSE(handle_->exit_code.has_value());
  EXPECT_EQ(value("app_replaced", Json::object()), Json(false));
}

}  // namespace
}  // namespace tolvy
