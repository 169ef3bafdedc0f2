#include "shell/config.h"

#include <algorithm>

#include "base/text.h"
#include "shell/scope.h"

namespace tolvy::shell {
namespace {

bool covers(const Capability& capability, std::string_view window) {
  return std::find(capability.windows.begin(), capability.windows.end(), window) !=
         capability.windows.end();
}

bool pattern_matches(const Url& url, std::string_view pattern) {
  size_t colon = pattern.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ascii_lower(pattern.substr(0, colon));
  if (url.scheme != scheme) return false;
  std::string_view rest = pattern.substr(colon + 1);
  if (rest == "*" || rest == "//*") return true;
  if (rest.size() < 4 || rest.substr(0, 2) != "//" || rest.substr(rest.size() - 2) != ":*") {
    return false;
  }
  std::string_view host = rest.substr(2, rest.size() - 4);
  if (host.empty() || host.find_first_of("*/@") != std::string_view::npos) return false;
  // The pattern's host is normalised as an address's host is, so "LOCALHOST" names localhost.
  Result<Url> parsed = parse_url(scheme + "://" + std::string(host) + "/");
  return parsed.ok() && parsed->host.has_value() && url.host == parsed->host;
}

}  // namespace

std::string permission_identifier(std::string_view component, std::string_view operation) {
  std::string out(component);
  out += ":allow-";
  for (char c : operation) out += c == '_' ? '-' : c;
  return out;
}

bool capability_allows(const AppConfig& config, std::string_view window, std::string_view component,
                       std::string_view operation) {
  std::string identifier = permission_identifier(component, operation);
  return std::any_of(
      config.capabilities.begin(), config.capabilities.end(), [&](const Capability& capability) {
        return covers(capability, window) && capability.permissions.count(identifier) != 0;
      });
}

std::vector<std::string> capability_scope(const AppConfig& config, std::string_view window,
                                          std::string_view component) {
  std::vector<std::string> out;
  for (const Capability& capability : config.capabilities) {
    if (!covers(capability, window)) continue;
    auto it = capability.scopes.find(std::string(component));
    if (it != capability.scopes.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

bool url_in_scope(const Url& url, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return pattern_matches(url, pattern); });
}

}  // namespace tolvy::shell
