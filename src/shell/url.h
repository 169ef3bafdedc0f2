// Addresses parsed the way web engines parse them (the WHATWG URL rules): the scheme and the host
// normalised (lower case, international names in their ASCII form, IPv4 and IPv6 addresses in
// their one written form), so that a decision made on the parsed address holds for the
// connection made to it.
//
// Thread: any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::shell {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, or an IPv6 address in
  // brackets. Empty for a file address without a host; none when the address has no authority.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string path;              // as serialised: "/a/b", or the whole of an opaque path
  bool opaque_path = false;      // "mailto:x", "data:...", "about:blank"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;  // http, https, ws, wss, ftp, file
  bool has_host() const { return host.has_value() && !host->empty(); }
  // The port to connect to: the given one, else the scheme's default (none for other schemes).
  std::optional<uint16_t> effective_port() const;
  // The whole address in its normal written form.
  std::string href() const;
};

// Parses `input`, relative to `base` when given (a redirect's Location against the request).
// Errors: short lower-case phrases ("invalid host", "invalid port", "relative address without a
// base").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace tolvy::shell
