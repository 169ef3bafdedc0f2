// Address scopes and the capability check.
#include "shell/config.h"

#include <gtest/gtest.h>

#include "shell/scope.h"

namespace tolvy::shell {
namespace {

bool in_scope(const char* address, const std::vector<std::string>& patterns) {
  Result<Url> url = parse_url(address);
  return url.ok() && url_in_scope(*url, patterns);
}

TEST(UrlScope, MatchesTheParsedAddressNotItsText) {
  const std::vector<std::string> http = {"https://*", "http://localhost:*", "http://127.0.0.1:*"};
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://tolvy.app/v1/claude", true},
      {"https://anything.example:8443/x?y", true},
      {"HTTPS://Example.com/", true},
      {"http://localhost/", true},
      {"http://localhost:5173/callback", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1:8080/x", true},  // the same host, written short
      {"http://LOCALHOST:1/", true},
      {"http://example.com/", false},
      {"http://localhost:1@evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://evil.example/?http://localhost:1", false},
      {"http://evil.example#http://localhost:1", false},
      {"http://a.localhost/", false},
      {"http://[::1]:8080/", false},
      {"http://127.0.0.2/", false},
      {"ftp://localhost/", false},
      {"ws://localhost:1/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_scope(c.address, http), c.allowed) << c.address;

  const std::vector<std::string> opener = {"mailto:*", "tel:*", "http://*", "https://*"};
  EXPECT_TRUE(in_scope("mailto:help@tolvy.app", opener));
  EXPECT_TRUE(in_scope("tel:+3545551234", opener));
  EXPECT_TRUE(in_scope("http://example.com/", opener));
  EXPECT_FALSE(in_scope("file:///etc/passwd", opener));
  EXPECT_FALSE(in_scope("javascript:alert(1)", opener));
  EXPECT_FALSE(in_scope("https://example.com/", {"https://exa*"}));  // a form of no meaning here
}

TEST(Capabilities, GrantByWindowComponentAndOperation) {
  AppConfig config;
  Capability capability;
  capability.windows = {"main", "overlay"};
  capability.permissions = {permission_identifier("core:window", "set_focus"),
                            permission_identifier("autostart", "is_enabled")};
  capability.scopes["http"] = {"https://*"};
  config.capabilities = {capability};

  EXPECT_EQ(permission_identifier("core:window", "set_focus"), "core:window:allow-set-focus");
  EXPECT_TRUE(capability_allows(config, "main", "core:window", "set_focus"));
  EXPECT_TRUE(capability_allows(config, "overlay", "autostart", "is_enabled"));
  EXPECT_FALSE(capability_allows(config, "pointer", "core:window", "set_focus"));
  EXPECT_FALSE(capability_allows(config, "main", "core:window", "close"));
  EXPECT_FALSE(capability_allows(config, "main", "window", "set_focus"));  // core components only
  EXPECT_EQ(capability_scope(config, "main", "http"), std::vector<std::string>{"https://*"});
  EXPECT_TRUE(capability_scope(config, "pointer", "http").empty());
}

}  // namespace
}  // namespace tolvy::shell
