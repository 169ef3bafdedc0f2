// The fixed application configuration the executable carries, and the context the shell runs on:
// that configuration, the default window icon and the page's files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/window.h"

namespace tolvy::shell {

// What a capability grants to the pages of some windows: permission identifiers as
// "{component}:allow-{operation}" ("core:window:allow-set-focus", "http:allow-fetch") and the
// address scopes of the components that take addresses.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels
  std::set<std::string> permissions;
  // Per component ("http", "opener"): address patterns such as "https://*" or "http://localhost:*".
  std::map<std::string, std::vector<std::string>> scopes;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  std::vector<WindowSettings> windows;  // created when the event loop starts
  std::string content_security_policy;  // on every page served from the page's files
  Json plugins = Json::object();        // component settings: "updater" {endpoints, pubkey, ...}
  std::vector<Capability> capabilities;
};

// One file of the page, as served.
struct Asset {
  std::string mime_type;
  std::string bytes;  // unpacked
};

// Finds a file of the page by its path ("/index.html", "/assets/index-3f2a.js"); none when the
// page has no such file. Thread: any.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The built-in application context.
struct Context {
  AppConfig config;
  std::string icon_png;  // the default window icon, which the tray shows too
  AssetLookup assets;
};

// The permission identifier of an operation: "core:window" and "set_focus" give
// "core:window:allow-set-focus".
std::string permission_identifier(std::string_view component, std::string_view operation);

// Whether a capability of the configuration grants the operation to the window's page.
// `component` is as the permission names it ("core:window", "http").
bool capability_allows(const AppConfig& config, std::string_view window, std::string_view component,
                       std::string_view operation);

// The address patterns that the capabilities covering the window give the component.
std::vector<std::string> capability_scope(const AppConfig& config, std::string_view window,
                                          std::string_view component);

}  // namespace tolvy::shell
