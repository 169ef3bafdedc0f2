// Address scopes of the components that take addresses (the page's HTTP requests, opening links).
//
// A pattern names a scheme and, where it has "//", a host:
//   "mailto:*"            any address of the scheme
//   "https://*"           any address of the scheme
//   "http://localhost:*"  the scheme on exactly that host, any port (or none) and any path
// The address is matched as parsed, never as text, so "http://localhost:1@evil.example/" (host
// evil.example) and "http://127.0.0.1.evil.example/" are outside "http://127.0.0.1:*".
// A pattern of another form matches nothing.
//
// Thread: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/url.h"

namespace tolvy::shell {

bool url_in_scope(const Url& url, const std::vector<std::string>& patterns);

}  // namespace tolvy::shell
