#include "lib/context.h"

#include <cstdlib>
#include <vector>

#include "assets/assets.h"
#include "lib/build_settings.h"
#include "winupdate/winupdate.h"

namespace tolvy {
namespace embedded {
extern const std::string_view app_icon;  // icons/128x128@2x.png, compiled in by the build
}  // namespace embedded
namespace {

// What the one capability grants the pages of `main` and `overlay`, by component as the
// permissions name them. The pointer window is in no capability.
struct Grant {
  const char* component;
  std::vector<const char*> operations;
};
const Grant kGrants[] = {
    {"core:app",
     {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"autostart", {"enable", "disable", "is_enabled"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
    {"global-shortcut", {"register", "unregister", "unregister_all", "is_registered"}},
    {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"notification",
     {"notify", "show", "batch", "cancel", "is_permission_granted", "request_permission",
      "permission_state", "check_permissions", "register_action_types", "register_listener",
      "remove_listener", "get_pending", "get_active", "remove_active", "create_channel",
      "delete_channel", "list_channels"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"process", {"restart"}},
    {"core:resources", {"close"}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"get_all_windows",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "is_always_on_top",
      "title",
      "theme",
      "current_monitor",
      "primary_monitor",
      "monitor_from_point",
      "available_monitors",
      "cursor_position",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "show",
      "set_focus",
      "unminimize",
      "start_dragging",
      "toggle_maximize"}},
};

shell::Capability default_capability() {
  shell::Capability capability;
  capability.identifier = "default";
  capability.windows = {"main", "overlay"};
  for (const Grant& grant : kGrants) {
    for (const char* operation : grant.operations) {
      capability.permissions.insert(shell::permission_identifier(grant.component, operation));
    }
  }
  capability.scopes["http"] = {"https://*", "http://localhost:*", "http://127.0.0.1:*"};
  capability.scopes["opener"] = {"mailto:*", "tel:*", "http://*", "https://*"};
  return capability;
}

shell::WindowSettings main_window() {
  shell::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tolvy";
  main.width = 1080;
  main.height = 760;
  main.min_width = 720;
  main.min_height = 480;
  main.centered = true;
  // The page's own background, so the window shows no other colour before the page has drawn.
  main.background = shell::Rgba{15, 14, 22, 255};
  main.dark_theme = true;
  return main;
}

}  // namespace

shell::AppConfig app_config() {
  shell::AppConfig config;
  config.identifier = kIdentifier;
  config.product_name = "Tolvy";
  config.version = kVersion;
  config.description =
      "Tolvy — an AI team that remembers your screen, talks with you and gets things done.";
  config.windows = {main_window()};
  config.content_security_policy = kContentSecurityPolicy;
  Json updater = Json::object();
  updater["endpoints"] = Json::array({std::string(kServerUrl) + "/downloads/tolvy-latest.json"});
  updater["plainHttp"] = false;
  std::string_view key = winupdate::build_update_key();
  if (!key.empty()) {
    updater["pubkey"] = std::string(key);
  } else if (std::optional<TestUpdateSource> source = test_update_source()) {
    updater["endpoints"] = Json::array({source->manifest_url});
    updater["pubkey"] = source->pubkey;
  }
  updater["windows"] = {{"installMode", "passive"}};
  config.plugins["updater"] = std::move(updater);
  config.capabilities = {default_capability()};
  return config;
}

std::optional<TestUpdateSource> test_update_source() {
  if (!winupdate::build_update_key().empty()) return std::nullopt;
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  TestUpdateSource source{variable("TOLVY_TEST_UPDATE_URL"), variable("TOLVY_TEST_UPDATE_PUBKEY"),
                          variable("TOLVY_TEST_UPDATE_CA_FILE")};
  if (source.manifest_url.empty() || source.pubkey.empty()) return std::nullopt;
  return source;
}

std::string_view app_icon_png() { return embedded::app_icon; }

Result<shell::Context> generated_context() {
  shell::Context context;
  context.config = app_config();
  context.icon_png = std::string(app_icon_png());
  if (context.icon_png.empty()) return fail("the application icon is missing");
  if (assets::find_asset("/index.html") == nullptr) {
    return fail("the page's index.html is missing");
  }
  context.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    const assets::Asset* asset = assets::find_asset(path);
    if (asset == nullptr) return std::nullopt;
    Result<std::string> bytes = assets::inflate(*asset);
    if (!bytes) return std::nullopt;
    return shell::Asset{std::string(asset->mime), std::move(*bytes)};
  };
  return context;
}

}  // namespace tolvy
