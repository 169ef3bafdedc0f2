#include "server/core/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_folder.h"

namespace tolvy::server {
namespace {

TEST(Settings, FileThenEnvironmentOverDefaults) {
  tolvy::testing::TempFolder folder("tolvy-settings");
  std::filesystem::path file = folder / "server.conf";
  {
    std::ofstream out(file);
    out << "# comment\n\nport = 9000\naddress=0.0.0.0  # all interfaces\n"
           "stripe_secret_key = sk_file\n";
  }
  setenv("TOLVY_SERVER_STRIPE_SECRET_KEY", "sk_env", 1);
  setenv("TOLVY_SERVER_THREADS", "3", 1);
  Result<Settings> settings = load_settings(file);
  unsetenv("TOLVY_SERVER_STRIPE_SECRET_KEY");
  unsetenv("TOLVY_SERVER_THREADS");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings->port, 9000);
  EXPECT_EQ(settings->address, "0.0.0.0");
  EXPECT_EQ(settings->stripe_secret_key, "sk_env");
  EXPECT_EQ(settings->threads, 3u);
  EXPECT_EQ(settings->stripe_api_url, "https://api.stripe.com");
  EXPECT_EQ(settings->sqlite_path.filename(), "server.sqlite");
  EXPECT_EQ(settings->data_folder, settings->sqlite_path.parent_path());
  EXPECT_EQ(settings->session_idle_days, 90);
  EXPECT_EQ(settings->base_url(), "http://127.0.0.1:9000");
}

TEST(Settings, Refusals) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"prot", "1"}}, "unknown setting \"prot\""},
      {{{"port", "80x"}}, "port: expected a whole number from 0 to 65535, got \"80x\""},
      {{{"port", "70000"}}, "port: expected a whole number from 0 to 65535, got \"70000\""},
      {{{"password_cost", "cheap"}},
       "password_cost: expected interactive, moderate or minimal, got \"cheap\""},
      {{{"tls_cert", "/c.pem"}}, "tls_cert and tls_key: set both or neither"},
      // A malformed key is never echoed: it may be most of the real one.
      {{{"google_token_key", std::string(63, 'a')}},
       "google_token_key: expected 64 hexadecimal digits"},
      {{{"session_idle_days", "0"}},
       "session_idle_days: expected a whole number from 1 to 3650, got \"0\""},
      {{{"trusted_proxies", "10.0.0.1, 10.0.0.0/33"}},
       "trusted_proxies: \"10.0.0.0/33\" is not an address or a network such as 10.0.0.0/8"},
  };
  for (const auto& [values, error] : cases) {
    Result<Settings> settings = settings_from(values);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error(), error);
  }
}

TEST(Settings, TrustedProxiesHoldTheirNetworks) {
  Result<Settings> settings = settings_from({{"trusted_proxies", " 10.0.0.0/8, ::1,fd00::/8 "}});
  ASSERT_TRUE(settings.ok()) << settings.error();
  ASSERT_EQ(settings->trusted_proxies.size(), 3u);
  const std::pair<std::string, std::vector<bool>> cases[] = {
      {"10.1.2.3", {true, false, false}},
      {"11.0.0.1", {false, false, false}},
      {"::1", {false, true, false}},
      {"fd12::5", {false, false, true}},
      {"::ffff:10.9.9.9", {true, false, false}},
      {"nonsense", {false, false, false}},
  };
  for (const auto& [address, held] : cases) {
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(proxy_network(settings->trusted_proxies[i])->holds(address), held[i])
          << address << " in " << settings->trusted_proxies[i];
    }
  }
}

}  // namespace
}  // namespace tolvy::server
