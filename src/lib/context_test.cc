// The configuration the executable carries, as the shell reads it.
#include "lib/context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shell/scope.h"

namespace tolvy {
namespace {

std::string policy_file_line() {
  std::ifstream in(TOLVY_CSP_FILE);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(AppConfig, IdentityMainWindowAndPolicy) {
  shell::AppConfig config = app_config();
  EXPECT_EQ(config.identifier, "app.tolvy.desktop");
  EXPECT_EQ(config.version, TOLVY_VERSION);
  EXPECT_EQ(config.content_security_policy, policy_file_line());
  EXPECT_NE(config.content_security_policy.find("default-src 'self';"), std::string::npos);
  ASSERT_EQ(config.windows.size(), 1u);
  const shell::WindowSettings& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tolvy");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1080.0, 760.0));
  EXPECT_EQ(main.min_width, 720.0);
  EXPECT_EQ(main.min_height, 480.0);
  EXPECT_TRUE(main.centered);
  ASSERT_TRUE(main.background.has_value());
  EXPECT_EQ(main.background->red, 15);
  EXPECT_EQ(main.background->green, 14);
  EXPECT_EQ(main.background->blue, 22);
  EXPECT_EQ(main.background->alpha, 255);
  // The manifest lives on the product server, whose address is a build setting (plain HTTP on
  // loopback by default, which the update check then refuses).
  std::string endpoint = config.plugins["updater"]["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.ends_with("/downloads/tolvy-latest.json")) << endpoint;
}

TEST(AppConfig, TheCapabilityGrantsMainAndOverlayAlikeAndThePointerNothing) {
  shell::AppConfig config = app_config();
  // What the page itself calls.
  const std::pair<const char*, const char*> used[] = {
      {"core:app", "version"},
      {"autostart", "enable"},
      {"autostart", "disable"},
      {"autostart", "is_enabled"},
      {"core:event", "listen"},
      {"core:event", "unlisten"},
      {"global-shortcut", "register"},
      {"global-shortcut", "unregister_all"},
      {"http", "fetch"},
      {"http", "fetch_send"},
      {"http", "fetch_read_body"},
      {"http", "fetch_cancel"},
      {"http", "fetch_cancel_body"},
      {"notification", "is_permission_granted"},
      {"opener", "open_url"},
      {"process", "restart"},
      {"updater", "check"},
      {"updater", "download"},
      {"updater", "install"},
      {"core:window", "show"},
      {"core:window", "set_focus"},
      {"core:window", "unminimize"},
      {"core:window", "start_dragging"},
  };
  for (const auto& [component, operation] : used) {
    EXPECT_TRUE(shell::capability_allows(config, "main", component, operation))
        << component << " " << operation;
    EXPECT_TRUE(shell::capability_allows(config, "overlay", component, operation))
        << component << " " << operation;
    EXPECT_FALSE(shell::capability_allows(config, "pointer", component, operation))
        << component << " " << operation;
  }
  EXPECT_FALSE(shell::capability_allows(config, "main", "process", "exit"));
  EXPECT_FALSE(shell::capability_allows(config, "main", "core:window", "close"));
  EXPECT_FALSE(shell::capability_allows(config, "main", "opener", "open_path"));

  auto allowed = [&](const char* window, const char* component, const char* address) {
    Result<shell::Url> url = shell::parse_url(address);
    return url.ok() &&
           shell::url_in_scope(*url, shell::capability_scope(config, window, component));
  };
  EXPECT_TRUE(allowed("main", "http", "https://tolvy.app/v1/claude"));
  EXPECT_TRUE(allowed("overlay", "http", "http://127.0.0.1:4000/"));
  EXPECT_FALSE(allowed("main", "http", "http://tolvy.app/"));
  EXPECT_FALSE(allowed("pointer", "http", "https://tolvy.app/"));
  EXPECT_TRUE(allowed("main", "opener", "tel:+354"));
  EXPECT_FALSE(allowed("main", "opener", "file:///etc/hosts"));
}

TEST(GeneratedContext, CarriesTheIconAndThePage) {
  Result<shell::Context> context = generated_context();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->icon_png.substr(1, 3), "PNG");
  std::optional<shell::Asset> index = context->assets("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->bytes.find("<div id=\"app\">"), std::string::npos);
  EXPECT_FALSE(context->assets("/no/such/file.js").has_value());
}

}  // namespace
}  // namespace tolvy
