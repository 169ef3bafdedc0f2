#include "server/upstream.h"

#include <httplib.h>

#include <map>
#include <memory>
#include <optional>

namespace tolvy::server {
namespace {

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string host;
  std::string path;  // with the query
};

bool is_loopback(std::string_view host) {
  // Names (localhost, 127.example.com) can resolve anywhere; only the literal addresses count.
  return host == "127.0.0.1" || host == "[::1]";
}

Result<Target> parse(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("not an absolute address");
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string path =
      path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return fail("not a server address");
  }
  std::string_view host = authority;
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme == "http" && !is_loopback(host)) return fail("plain HTTP is only for loopback");
  if (scheme != "http" && scheme != "https") return fail("not an HTTP address");
  return Target{std::string(scheme) + "://" + std::string(authority), std::string(host), path};
}

void set_up(httplib::Client& client) {
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10, 0);
  client.set_write_timeout(30, 0);
  // A request's header and body go out as two writes: without this, the body waits for an ACK.
  client.set_tcp_nodelay(true);
}

// Each worker keeps its connection to each such upstream open, so that after the first call a
// call costs no new connection or TLS handshake.
httplib::Client& kept_client(const std::string& origin) {
  thread_local std::map<std::string, std::unique_ptr<httplib::Client>> clients;
  std::unique_ptr<httplib::Client>& client = clients[origin];
  if (!client) {
    client = std::make_unique<httplib::Client>(origin);
    set_up(*client);
    client->set_keep_alive(true);
  }
  return *client;
}

}  // namespace

Result<UpstreamReply> call_upstream(const UpstreamRequest& request) {
  Result<Target> target = parse(request.url);
  if (!target) return fail("upstream address: " + target.error());
  std::optional<httplib::Client> own;
  if (!request.keep_connection) set_up(own.emplace(target->origin));
  httplib::Client& client = request.keep_connection ? kept_client(target->origin) : *own;
  client.set_read_timeout(request.read_timeout_seconds, 0);
  httplib::Headers headers(request.headers.begin(), request.headers.end());
  auto send = [&]() -> std::optional<httplib::Result> {
    if (request.method == "GET") return client.Get(target->path, headers);
    if (request.method == "POST") {
      return client.Post(target->path, headers, request.body, request.content_type);
    }
    if (request.method == "DELETE") {
      return client.Delete(target->path, headers, request.body, request.content_type);
    }
    return std::nullopt;
  };
  std::optional<httplib::Result> sent = send();
  if (!sent) return fail("upstream method " + request.method + " is not supported");
  httplib::Result& result = *sent;
  if (!result) return fail(target->host + ": " + httplib::to_string(result.error()));
  return UpstreamReply{result->status, result->body, result->get_header_value("Content-Type")};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(key) + "=" + percent_encode(value);
  }
  return out;
}

}  // namespace tolvy::server
