#include "shell/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace tolvy::shell {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// --- IPv4 ---

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal ("0x" first).
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // far beyond any valid address
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// --- IPv6 ---

Result<std::string> parse_ipv6(std::string_view input) {
  const Failure bad = fail("invalid IPv6 address");
  std::array<uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  auto at = [&](size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return bad;
    i += 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return bad;
    if (at(i) == ':') {
      if (compress != -1) return bad;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_digit_value(at(i)) >= 0) {
      value = value * 16 + hex_digit_value(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return bad;
      i -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) {
            ++i;
          } else {
            return bad;
          }
        }
        if (!is_ascii_digit(at(i))) return bad;
        while (is_ascii_digit(at(i))) {
          int digit = at(i) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            return bad;
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          if (ipv4_piece > 255) return bad;
          ++i;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return bad;
    } else if (i < input.size()) {
      return bad;
    }
    pieces[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // The longest run of two or more zero pieces is written as "::".
  int best = -1, best_length = 1;
  for (int start = 0; start < 8;) {
    if (pieces[start] != 0) {
      ++start;
      continue;
    }
    int end = start;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - start > best_length) {
      best = start;
      best_length = end - start;
    }
    start = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += k == 0 ? "::" : ":";
      k += best_length - 1;
      continue;
    }
    std::string hex;
    uint16_t v = pieces[k];
    do {
      hex.insert(hex.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ---

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The ASCII form of a domain: mapped, normalised and checked as browsers do it (UTS #46,
// non-transitional, hyphen and length checks off).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii_lower(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;

  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return fail("invalid host");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return fail("invalid host");
  }
  out.resize(length);
  if (out.empty()) return fail("invalid host");
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return fail("invalid host");
      }
    }
    // Compared as text by the navigation guard, so written in lower case like every other host.
    return ascii_lower(percent_encode(input, EncodeSet::kC0Control));
  }
  std::string domain = decode_utf8_lossy(percent_decode(input));
  Result<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("invalid host");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ---

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Adds the segments of `path` (a path without query or fragment) to `segments`.
void parse_path(std::string_view path, bool special, bool file,
                std::vector<std::string>& segments) {
  size_t start = 0;
  if (!path.empty() && is_slash(path[0], special)) start = 1;
  for (;;) {
    size_t end = start;
    while (end < path.size() && !is_slash(path[end], special)) ++end;
    std::string_view segment = path.substr(start, end - start);
    bool last = end >= path.size();
    if (double_dot(segment)) {
      if (!segments.empty() &&
          !(file && segments.size() == 1 && windows_drive_letter(segments[0]))) {
        segments.pop_back();
      }
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::kPath));
    }
    if (last) break;
    start = end + 1;
  }
}

std::vector<std::string> split_serialised_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.emplace_back(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

// The query and fragment that follow a path.
void parse_tail(std::string_view tail, Url& url) {
  size_t hash = tail.find('#');
  std::string_view before = tail.substr(0, hash);
  if (!before.empty() && before[0] == '?') {
    url.query = percent_encode(before.substr(1),
                               url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  }
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(tail.substr(hash + 1), EncodeSet::kFragment);
  }
}

// `rest` holds a path, then an optional query and fragment.
void parse_path_and_tail(std::string_view rest, Url& url, std::vector<std::string> segments) {
  size_t end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  bool special = url.special();
  if (!path.empty() || special) parse_path(path, special, url.scheme == "file", segments);
  url.path = join_path(segments);
  parse_tail(end == std::string_view::npos ? std::string_view() : rest.substr(end), url);
}

// Parses "userinfo@host:port" and what follows it into `url`.
Result<void> parse_authority(std::string_view rest, Url& url) {
  bool special = url.special();
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\')) {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  size_t colon = std::string_view::npos;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid host");
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host_text.empty()) {
    if (special) return fail("invalid host");
    if (!url.username.empty() || !url.password.empty() || port_text) {
      return fail("invalid host");
    }
  }
  Result<std::string> host =
      host_text.empty() ? Result<std::string>(std::string()) : parse_host(host_text, special);
  if (!host) return host.failure();
  url.host = std::move(*host);
  if (port_text && !port_text->empty()) {
    uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return fail("invalid port");
      port = port * 10 + (c - '0');
      if (port > 65535) return fail("invalid port");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
  }
  parse_path_and_tail(rest.substr(end), url, {});
  return {};
}

Result<Url> parse_file(std::string_view rest, const Url* base) {
  Url url;
  url.scheme = "file";
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' &&
           rest[end] != '#') {
      ++end;
    }
    std::string_view host_text = rest.substr(0, end);
    std::string host;
    if (!host_text.empty() && !windows_drive_letter(host_text)) {
      Result<std::string> parsed = parse_host(host_text, true);
      if (!parsed) return parsed.failure();
      host = *parsed == "localhost" ? std::string() : *parsed;
      rest.remove_prefix(end);
    }
    url.host = host;
    parse_path_and_tail(rest, url, {});
    return url;
  }
  url.host = std::string();
  std::vector<std::string> segments;
  if (base != nullptr && base->scheme == "file") {
    url.host = base->host;
    if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
      url.path = base->path;
      url.query = base->query;
      if (!rest.empty() && rest[0] == '#') url.fragment.reset();
      parse_tail(rest, url);
      if (!rest.empty() && rest[0] == '#') url.query = base->query;
      return url;
    }
    if (!is_slash(rest[0], true)) {
      segments = split_serialised_path(base->path);
      if (!segments.empty()) segments.pop_back();
    }
  }
  parse_path_and_tail(rest, url, std::move(segments));
  return url;
}

Result<Url> parse_relative(std::string_view rest, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  bool special = url.special();
  if (url.scheme == "file") return parse_file(rest, &base);
  if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
    rest.remove_prefix(2);
    while (special && !rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    Result<void> parsed = parse_authority(rest, url);
    if (!parsed) return parsed.failure();
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  if (!rest.empty() && is_slash(rest[0], special)) {
    parse_path_and_tail(rest, url, {});
    return url;
  }
  url.path = base.path;
  if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
    url.query = base.query;
    if (!rest.empty() && rest[0] == '?') url.query.reset();
    parse_tail(rest, url);
    return url;
  }
  std::vector<std::string> segments = split_serialised_path(base.path);
  if (!segments.empty()) segments.pop_back();
  parse_path_and_tail(rest, url, std::move(segments));
  return url;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing controls and spaces go, and tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  size_t colon = std::string_view::npos;
  if (!s.empty() && is_ascii_alpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    if (i < s.size() && s[i] == ':') colon = i;
  }
  if (colon == std::string_view::npos) {
    if (base == nullptr) return fail("relative address without a base");
    if (base->opaque_path) {
      if (s.empty() || s[0] != '#') return fail("relative address without a base");
      Url url = *base;
      url.fragment = percent_encode(s.substr(1), EncodeSet::kFragment);
      return url;
    }
    return parse_relative(s, *base);
  }

  std::string scheme = ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (scheme == "file") return parse_file(rest, base);
  Url url;
  url.scheme = scheme;
  if (url.special()) {
    if (base != nullptr && base->scheme == scheme &&
        !(rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true))) {
      return parse_relative(rest, *base);
    }
    while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    Result<void> parsed = parse_authority(rest, url);
    if (!parsed) return parsed.failure();
    return url;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    Result<void> parsed = parse_authority(rest.substr(2), url);
    if (!parsed) return parsed.failure();
    return url;
  }
  if (!rest.empty() && rest[0] == '/') {
    parse_path_and_tail(rest, url, {});
    return url;
  }
  size_t end = rest.find_first_of("?#");
  url.opaque_path = true;
  url.path = percent_encode(rest.substr(0, end), EncodeSet::kC0Control);
  parse_tail(end == std::string_view::npos ? std::string_view() : rest.substr(end), url);
  return url;
}

}  // namespace tolvy::shell
