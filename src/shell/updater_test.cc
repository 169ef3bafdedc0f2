// The shell's updater against an HTTPS server on loopback: the manifest's entry for this
// platform, the progress events and the swap.
#include "shell/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "shell/fake_shell.h"
#include "shell/internal/manifest.h"
#include "winupdate/test_support.h"

namespace tolvy::shell {
namespace {
using namespace winupdate::testing;  // NOLINT
namespace fs = std::filesystem;

TEST(IsNewerRelease, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.4.10", "1.4.2", true},   {"1.5", "1.4.2", true},    {"1.4.2", "1.4.2", false},
      {"1.4.2.1", "1.4.2", false}, {"1.4", "1.4.0", false},   {"2", "1.9.9", true},
      {"1.4.x", "1.4.2", false},   {"1.4.3", "1.4.x", false}, {"", "0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_release(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(ReadManifest, OffersOnlyACompleteNewerEntryOfThisPlatform) {
  const std::string entry = R"("linux": {"url": "https://h/tolvy", "signature": "c2ln"})";
  struct Case {
    std::string manifest;
    std::optional<std::string> version;  // of the offer; none: nothing offered
  } cases[] = {
      {R"({"version": "0.2.0", "notes": "Fixes", )" + entry + "}", "0.2.0"},
      {R"({"version": 1, )" + entry + "}", "1"},
      {R"({"version": "0.1.0", )" + entry + "}", std::nullopt},
      {R"({"version": "0.2.0", "linux": {"url": "https://h/tolvy"}})", std::nullopt},
      {R"({"version": "0.2.0", "linux": {"url": "", "signature": "c2ln"}})", std::nullopt},
      {R"({"version": "0.2.0", "linux": "https://h/tolvy"})", std::nullopt},
      {R"({"version": "0.2.0", "windows-zip": {"url": "https://h/z", "signature": "c2ln"}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<UpdateOffer>> offer = read_manifest(c.manifest, "0.1.0");
    ASSERT_TRUE(offer.ok()) << c.manifest;
    ASSERT_EQ(offer->has_value(), c.version.has_value()) << c.manifest;
    if (c.version) {
      EXPECT_EQ((*offer)->version, *c.version);
    }
  }
  Result<std::optional<UpdateOffer>> notes = read_manifest(cases[0].manifest, "0.1.0");
  EXPECT_EQ((*notes)->notes, "Fixes");
  EXPECT_EQ((*notes)->url, "https://h/tolvy");
  EXPECT_FALSE(read_manifest("<html>", "0.1.0").ok());
}

class UpdaterComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    TestCertificate certificate = TestCertificate::make(dir_.path());
    SigningKey key = SigningKey::make(dir_.path(), "release");
    program_ = fake_program(1000000,
                            "\x7f"
                            "ELF");
    std::string tampered = program_;
    tampered[1234] ^= 1;

    server_ =
        std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str());
    ASSERT_TRUE(server_->is_valid());
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    std::string base = "https://127.0.0.1:" + std::to_string(port_);
    Json manifest = {
        {"version", "0.2.0"},
        {"notes", "Faster search"},
        {"windows-zip", {{"url", base + "/Tolvy.zip"}, {"signature", "c2ln"}}},
        {kManifestEntry, {{"url", base + "/tolvy"}, {"signature", key.sign(program_)}}}};
    Json tampered_manifest = manifest;
    tampered_manifest[kManifestEntry]["url"] = base + "/tampered";
    auto serve = [this](const std::string& path, std::string body) {
      server_->Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    };
    serve("/downloads/tolvy-latest.json", manifest.dump());
    serve("/tampered-latest.json", tampered_manifest.dump());
    serve("/tolvy", program_);
    serve("/tampered", tampered);
    thread_ = std::thread([this] { server_->listen_after_bind(); });

    fs::create_directories(dir_.path() / "app");
    installed_ = dir_.path() / "app" / "tolvy";
    write_file(installed_, "old program");

    app_ = std::make_shared<FakeAppHandle>();
    app_->app_config.identifier = "app.tolvy.desktop";
    app_->app_config.version = "0.1.0";
    app_->app_config.plugins = {
        {"updater",
         {{"endpoints", {base + "/downloads/tolvy-latest.json"}}, {"pubkey", key.pubkey()}}}};
    WindowSettings main;
    main.label = "main";
    window_ = *app_->create_window(main);
  }

  void TearDown() override {
    component_.reset();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void make_component() {
    UpdaterOptions options;
    options.fetch.ca_file = dir_.path() / "cert.pem";
    options.program = installed_;
    component_ = updater_component(options);
    ASSERT_TRUE(component_->init(*app_).ok());
  }

  Result<Json> call(const std::string& operation) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    ComponentCall call{operation, Json::object(), window_, app_,
                       PageReply([answer](Result<Json> result) { answer->set_value(result); })};
    EXPECT_TRUE(component_->call(call));
    return answer->get_future().get();
  }

  TempFolder dir_;
  std::string program_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  fs::path installed_;
  std::shared_ptr<FakeAppHandle> app_;
  std::shared_ptr<Window> window_;
  std::unique_ptr<Component> component_;
};

TEST_F(UpdaterComponent, ChecksDownloadsWithProgressAndInstalls) {
  make_component();
  EXPECT_EQ(call("install").error(), "No downloaded update.");
  Result<Json> offer = call("check");
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(*offer,
            (Json{{"version", "0.2.0"}, {"currentVersion", "0.1.0"}, {"notes", "Faster search"}}));

  Result<Json> downloaded = call("download");
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  std::vector<FakeAppHandle::Event> events = app_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload,
            (Json{{"event", "Started"}, {"data", {{"contentLength", 1000000}}}}));
  EXPECT_EQ(events.back().payload, (Json{{"event", "Finished"}}));
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].payload["event"], "Progress");
    total += events[i].payload["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(total, 1000000u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "updater-download");
    EXPECT_EQ(event.window, "main") << "progress goes to the page that asked";
  }

  // A check in between finds the same release and keeps the download ready.
  ASSERT_TRUE(call("check").ok());
  Result<Json> installed = call("install");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(installed_), program_);
  EXPECT_NE(fs::status(installed_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(dir_.path() / "app" / "tolvy.exe.old"), "old program");
  EXPECT_FALSE(fs::exists(dir_.path() / "cache/app.tolvy.desktop/update/Tolvy-new.exe"));
}

TEST_F(UpdaterComponent, ATamperedDownloadIsNeitherKeptNorInstalled) {
  app_->app_config.plugins["updater"]["endpoints"] = {"https://127.0.0.1:" + std::to_string(port_) +
                                                      "/tampered-latest.json"};
  make_component();
  EXPECT_EQ(call("download").error(), "No update has been found to download.");
  ASSERT_TRUE(call("check").ok());
  EXPECT_EQ(call("download_and_install").error(),
            "The update's signature is invalid; it was not installed.");
  EXPECT_EQ(call("install").error(), "No downloaded update.");
  EXPECT_EQ(read_file(installed_), "old program");

  // A plain-http endpoint is never asked.
  app_->app_config.plugins["updater"]["endpoints"] = {"http://127.0.0.1:1/latest.json"};
  make_component();
  EXPECT_EQ(call("check").error(), "Updates must come over HTTPS.");
}

TEST_F(UpdaterComponent, AProgramThisUserCannotReplaceIsOfferedNothing) {
  fs::path installed = installed_;
  installed_ = dir_.path() / "app" / "gone";  // nobody can replace a missing file
  make_component();
  Result<Json> none = call("check");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());

  installed_ = installed;
  fs::permissions(dir_.path() / "app", fs::perms::owner_read | fs::perms::owner_exec);
  make_component();
  Result<Json> offer = call("check");
  fs::permissions(dir_.path() / "app", fs::perms::owner_all);
  ASSERT_TRUE(offer.ok()) << offer.error();
  if (!offer->is_null()) GTEST_SKIP() << "this user may write into any folder";
  EXPECT_EQ(call("download").error(), "No update has been found to download.");
}

}  // namespace
}  // namespace tolvy::shell
