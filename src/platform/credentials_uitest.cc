// The credential store against a real gnome-keyring on a private D-Bus session bus, both started
// by the test with a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "platform/credentials.h"
#include "platform/system_testing.h"
#include "platform/testing/private_bus.h"

namespace tolvy::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvy::testing::Daemon;

// One bus and keyring per test program: libsecret and GDBus keep their connection to the first
// bus for the life of the process.
class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<tolvy::testing::TempFolder>("tolvy-keyring");
    dir_ = folder_->path();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    // No service files on the bus: it must not start a keyring that the test cannot stop.
    auto bus = tolvy::testing::PrivateBus::start(dir_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(*bus);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    keyring_ =
        std::make_unique<Daemon>(std::vector<std::string>{"gnome-keyring-daemon", "--foreground",
                                                          "--unlock", "--components=secrets"},
                                 "test password");
    // The store answers once the keyring has taken its name on the bus.
    std::unique_ptr<CredentialStore> store = CredentialStore::create();
    ASSERT_TRUE(tolvy::testing::wait_until(
        [&] { return store->read("app.tolvy.desktop", "probe").ok(); }, 5s))
        << "the keyring did not come up";
  }

  static void TearDownTestSuite() {
    keyring_.reset();
    bus_.reset();
    folder_.reset();
  }

  // Whether any file under the home holds `text` as it stands.
  static bool in_a_plain_file(const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline std::unique_ptr<tolvy::testing::TempFolder> folder_;
  static inline fs::path dir_;
  static inline std::unique_ptr<tolvy::testing::PrivateBus> bus_;
  static inline std::unique_ptr<Daemon> keyring_;
  std::unique_ptr<CredentialStore> store_ = CredentialStore::create();
};

TEST_F(KeyringTest, StoreReplaceDeleteAndMissing) {
  const std::string service = "app.tolvy.desktop";
  auto read = [&](const char* account) {
    Result<std::optional<std::string>> value = store_->read(service, account);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::optional<std::string>("<failed>");
  };
  EXPECT_EQ(read("session"), std::nullopt);
  ASSERT_TRUE(store_->write(service, "session", "first-s3cret").ok());
  ASSERT_TRUE(store_->write(service, "google", "p\xC3\xA4ss \xF0\x9F\x98\x80").ok());
  EXPECT_EQ(read("session"), "first-s3cret");
  ASSERT_TRUE(store_->write(service, "session", "second-s3cret").ok());
  EXPECT_EQ(read("session"), "second-s3cret");
  EXPECT_EQ(read("google"), "p\xC3\xA4ss \xF0\x9F\x98\x80");
  EXPECT_EQ(store_->read("another.service", "session").value(), std::nullopt);
  EXPECT_FALSE(in_a_plain_file("second-s3cret"));

  ASSERT_TRUE(store_->remove(service, "session").ok());
  EXPECT_EQ(read("session"), std::nullopt);
  EXPECT_TRUE(store_->remove(service, "session").ok());  // deleting a missing one is no error
  EXPECT_EQ(read("google"), "p\xC3\xA4ss \xF0\x9F\x98\x80");
}

TEST_F(KeyringTest, WithoutASessionBusEveryCallFails) {
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  std::unique_ptr<CredentialStore> store = CredentialStore::create();
  EXPECT_FALSE(store->read("app.tolvy.desktop", "session").ok());
  EXPECT_FALSE(store->write("app.tolvy.desktop", "session", "v").ok());
  EXPECT_FALSE(store->remove("app.tolvy.desktop", "session").ok());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
}  // namespace tolvy::platform
