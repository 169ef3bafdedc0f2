#include "server/upstream/upstream.h"

#include <string_view>

#include "base/curl.h"

namespace tolvy::server {
namespace {

bool is_loopback(std::string_view host) {
  // Names (localhost, 127.example.com) can resolve anywhere; only the literal addresses count.
  return host == "127.0.0.1" || host == "[::1]";
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy(text);
  curl_free(text);
  return copy;
}

// The address read by the same parser that the transfer connects with, so the host checked is
// the host reached. Fails for anything but an HTTPS address, or plain HTTP to a loopback one.
Result<curl::Url> parse(const std::string& address, std::string& host) {
  curl::Url url(curl_url());
  if (!url) return fail("no memory for the address");
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail("not an absolute address");
  }
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty() || !url_part(url.get(), CURLUPART_USER).empty()) {
    return fail("not a server address");
  }
  if (scheme == "http" && !is_loopback(host)) return fail("plain HTTP is only for loopback");
  if (scheme != "http" && scheme != "https") return fail("not an HTTP address");
  return url;
}

size_t on_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// curl asks about every second, and at once on each piece of the transfer.
int on_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Each worker keeps one handle for the calls that may reuse a connection: the handle keeps its
// connections (and looked-up names) open between calls, so after the first call to an upstream a
// call costs no new connection or TLS handshake.
CURL* kept_handle() {
  thread_local curl::Easy handle = curl::make_easy();
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

}  // namespace

Result<UpstreamReply> call_upstream(const UpstreamRequest& request) {
  std::string host;
  Result<curl::Url> url = parse(request.url, host);
  if (!url) return fail("upstream address: " + url.error());
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    return fail("upstream method " + request.method + " is not supported");
  }
  curl::Easy own;
  CURL* curl = nullptr;
  if (request.keep_connection) {
    curl = kept_handle();
  } else {
    own = curl::make_easy();
    curl = own.get();
  }
  if (curl == nullptr) return fail(host + ": the HTTP client cannot start");

  curl_easy_setopt(curl, CURLOPT_CURLU, url->get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Proxies come from the environment (https_proxy, no_proxy and the rest), as libcurl reads
  // them; a loopback stand-in is never reached through one.
  if (is_loopback(host)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Ten seconds to connect and thirty to send; nothing may stall for longer than the request's
  // read time, and the whole call ends within the three.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT,
                   static_cast<long>(10 + 30 + request.read_timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.read_timeout_seconds));
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (!request.content_type.empty()) {
    list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no waiting for a "100 Continue" before the body
  curl::List headers(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  UpstreamReply reply;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (request.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.cancel);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(host + ": " + kUpstreamCancelled);
  // The kept handle outlives the call: it must not point at this call's buffers or headers.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
  if (code != CURLE_OK) {
    return fail(host + ": " + (error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) reply.content_type = content_type;
  return reply;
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
