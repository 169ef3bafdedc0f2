// The whole download against an HTTPS server on loopback with a throw-away certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/loopback.h"
#include "winupdate/test_support.h"
#include "winupdate/winupdate.h"

namespace tolvy::winupdate {
namespace {
using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    TestCertificate certificate = TestCertificate::make(dir_.path());
    cert_ = certificate.cert;
    fs::path key = certificate.key;
    signing_ = SigningKey::make(dir_.path(), "release");

    program_ = fake_program(1000000);
    zip_ = make_zip(dir_.path(), {{"Tolvy.exe", program_}});

    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto serve = [this](std::string path, std::string body) {
      server_->Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    };
    serve("/update.zip", zip_);
    serve("/Tolvy.exe", program_);
    serve("/small.exe", fake_program(999999));
    newer_ = fake_program(1200000);
    newer_[700000] = 'x';
    serve("/newer.exe", newer_);
    std::string tampered = zip_;
    tampered[tampered.size() / 2] ^= 1;
    serve("/tampered.zip", tampered);
    server_->Get("/missing",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Get("/broken",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server_->Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_->Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base() + "/update.zip");
    });
    server_->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/update.zip");
    });
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    // Sends the head and a little of the body, then nothing.
    server_->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(program_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(program_.data(), 1000);
                                 std::unique_lock lock(stop_mutex_);
                                 stop_.wait_for(lock, std::chrono::seconds(60),
                                                [this] { return stopping_; });
                                 return false;
                               });
    });
    // A body that keeps coming, two bytes at a time.
    server_->Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          program_.size(), "application/octet-stream",
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            std::unique_lock lock(stop_mutex_);
            if (stop_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; }))
              return false;
            return sink.write(program_.data() + offset, 2);
          });
    });
    std::string linux_program = fake_program(1000000,
                                             "\x7f"
                                             "ELF");
    serve("/tolvy", linux_program);
    linux_signature_ = signing_.sign(linux_program);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });

    settings_.identifier = "app.tolvy.desktop";
    settings_.plugins = config_with_key(signing_.pubkey());
    settings_.fetch.ca_file = cert_;
    settings_.fetch.connect_timeout = std::chrono::milliseconds(1500);
    settings_.fetch.stall_timeout = std::chrono::milliseconds(1000);
    // The archive forms are tested on the Windows program, whose names they carry.
    settings_.kind = &kWindowsProgram;
  }

  void TearDown() override {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path staged() const { return dir_.path() / "cache/app.tolvy.desktop/update/Tolvy-new.exe"; }

  Result<uint64_t> download(const std::string& path, const std::string& signature) {
    return win_update_download(base() + path, signature, settings_);
  }

  TempFolder dir_;
  fs::path cert_;
  SigningKey signing_;
  std::string program_, zip_, newer_, linux_signature_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  DownloadSettings settings_;
};

TEST_F(Download, StagesTheVerifiedProgramOfAZipOrABareFile) {
  Result<uint64_t> from_zip = download("/update.zip", signing_.sign(zip_));
  ASSERT_TRUE(from_zip.ok()) << from_zip.error();
  EXPECT_EQ(*from_zip, 1000000u);
  EXPECT_EQ(read_file(staged()), program_);
  EXPECT_EQ(fs::status(staged().parent_path()).permissions() & fs::perms::group_all,
            fs::perms::none);

  // A later download replaces the staged file whole, through a redirect to https.
  Result<uint64_t> bare = download("/newer.exe", signing_.sign(newer_));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(*bare, 1200000u);
  EXPECT_EQ(read_file(staged()), newer_);
  Result<uint64_t> redirected = download("/to-https", signing_.sign(zip_));
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(read_file(staged()), program_);
  EXPECT_EQ(fs::directory_iterator(staged().parent_path())->path(), staged())
      << "no temporary file is left beside the staged one";
}

TEST_F(Download, RefusesWithTheTextOfTheFirstFailedCheck) {
  const std::string zip_signature = signing_.sign(zip_);
  std::string url = base();
  struct Case {
    std::string url, signature, error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port_) + "/update.zip", zip_signature,
       "Updates must come over HTTPS."},
      {"HTTPS://127.0.0.1:" + std::to_string(port_) + "/update.zip", zip_signature,
       "Updates must come over HTTPS."},
      {"https:/", zip_signature, "Updates must come over HTTPS."},
      {"https://", zip_signature, "builder error"},
      {url + "/missing", zip_signature,
       "HTTP status client error (404 Not Found) for url (" + url + "/missing)"},
      {url + "/broken", zip_signature,
       "HTTP status server error (503 Service Unavailable) for url (" + url + "/broken)"},
      // An empty 204 body goes on to the signature check like any other.
      {url + "/empty", zip_signature, "The update's signature is invalid; it was not installed."},
      {url + "/update.zip", "bad signature", "Invalid symbol 32, offset 3."},
      {url + "/Tolvy.exe", zip_signature,
       "The update's signature is invalid; it was not installed."},
      {url + "/small.exe", signing_.sign(fake_program(999999)),
       "The downloaded file isn't a Windows program."},
  };
  for (const Case& c : cases) {
    Result<uint64_t> result = win_update_download(c.url, c.signature, settings_);
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error(), c.error) << c.url;
  }
  EXPECT_FALSE(fs::exists(staged())) << "nothing unverified is staged";
}

TEST_F(Download, TheNetworkRulesHold) {
  const std::string signature = signing_.sign(zip_);
  int before = requests_;
  EXPECT_FALSE(download("/to-http", signature).ok());
  EXPECT_THAT(download("/to-http", signature).error(),
              StartsWith("error following redirect for url (" + base() + "/to-http)"));
  EXPECT_EQ(requests_ - before, 2) << "the plain-http address is never asked";
  EXPECT_THAT(download("/loop", signature).error(),
              StartsWith("error following redirect for url (" + base() + "/loop)"));

  // Without the test's own root the certificate is not trusted.
  DownloadSettings untrusted = settings_;
  untrusted.fetch.ca_file.clear();
  Result<uint64_t> refused = win_update_download(base() + "/update.zip", signature, untrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("error sending request for url (" + base()));
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(Download, AStalledServerTimesOut) {
  // The client's speed is averaged over a few seconds, so the stall shows a little after its time.
  Result<uint64_t> stalled = download("/stall", signing_.sign(program_));
  ASSERT_FALSE(stalled.ok());
  EXPECT_THAT(stalled.error(), StartsWith("error decoding response body for url (" + base()));
  EXPECT_THAT(stalled.error(), HasSubstr("too slow"));

  // A server that takes the connection and never answers the TLS handshake.
  tolvy::testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  std::string silent = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  Result<uint64_t> silence = win_update_download(silent, signing_.sign(program_), settings_);
  ASSERT_FALSE(silence.ok());
  EXPECT_THAT(silence.error(), StartsWith("error sending request for url (" + silent + ")"));
  EXPECT_THAT(silence.error(), HasSubstr("timeout"));
}

TEST_F(Download, ATricklingServerIsCutOffByTheRateOrTheDeadline) {
  struct Case {
    const char* what;
    uint64_t min_rate;
    std::chrono::milliseconds deadline;
    const char* detail;
  } cases[] = {
      {"below the rate", 1000, std::chrono::milliseconds(60000), "too slow"},
      {"past the deadline", 1, std::chrono::milliseconds(1500), "timed out"},
  };
  for (const Case& c : cases) {
    DownloadSettings slow = settings_;
    slow.fetch.min_rate = c.min_rate;
    slow.fetch.deadline = c.deadline;
    Result<uint64_t> cut = win_update_download(base() + "/trickle", signing_.sign(program_), slow);
    ASSERT_FALSE(cut.ok()) << c.what;
    EXPECT_THAT(cut.error(), StartsWith("error decoding response body for url (" + base()))
        << c.what;
    EXPECT_THAT(cut.error(), HasSubstr(c.detail)) << c.what;
  }
}

TEST_F(Download, TheDefaultKindIsTheProgramThisBuildRunsAs) {
  DownloadSettings own = settings_;
  own.kind = DownloadSettings{}.kind;
  Result<uint64_t> staged_linux = win_update_download(base() + "/tolvy", linux_signature_, own);
  ASSERT_TRUE(staged_linux.ok()) << staged_linux.error();
  EXPECT_EQ(read_file(staged()).substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(win_update_download(base() + "/Tolvy.exe", signing_.sign(program_), own).error(),
            "The downloaded file isn't a Linux program.");
  EXPECT_EQ(read_file(staged()).substr(0, 4),
            "\x7f"
            "ELF");
}

TEST_F(Download, AFailedDownloadLeavesTheEarlierStagedFile) {
  ASSERT_TRUE(download("/update.zip", signing_.sign(zip_)).ok());
  EXPECT_EQ(download("/tampered.zip", signing_.sign(zip_)).error(),
            "The update's signature is invalid; it was not installed.");
  EXPECT_EQ(read_file(staged()), program_);
}

}  // namespace
}  // namespace tolvy::winupdate
