#include <algorithm>
#include <string>

#include "base/curl.h"
#include "winupdate/winupdate.h"

namespace tolvy::winupdate {
namespace {

std::string_view reason_phrase(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  const FetchOptions* options = nullptr;
  const FetchProgress* progress = nullptr;
  std::string body;
  long status = 0;  // of the response whose body is being read
  bool body_started = false;
  bool refused_status = false;  // stopped at a 4xx/5xx head without reading its body
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts each response of a redirect chain.
  if (line.substr(0, 5) == "HTTP/") transfer->body_started = false;
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!transfer->body_started) {
    transfer->body_started = true;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
    if (transfer->status >= 400 && transfer->status <= 599) {
      transfer->refused_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->progress && transfer->progress->started) {
      curl_off_t length = -1;
      curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      transfer->progress->started(length >= 0 ? std::optional<uint64_t>(length) : std::nullopt);
    }
  }
  if (transfer->body.size() + n > transfer->options->max_bytes) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, n);
  if (transfer->progress && transfer->progress->chunk) transfer->progress->chunk(n);
  return n;
}

std::string for_url(std::string_view what, std::string_view url, std::string_view detail = {}) {
  std::string text = std::string(what) + " for url (" + std::string(url) + ")";
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
}

}  // namespace

Result<std::string> fetch_https(std::string_view url, const FetchOptions& options,
                                const FetchProgress* progress) {
  curl::Easy curl = curl::make_easy();
  if (!curl) return fail("builder error");
  std::string address(url);
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.options = &options;
  transfer.progress = progress;
  curl::List headers(curl_slist_append(nullptr, "Accept: */*"));
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  bool made =
      curl_easy_setopt(h, CURLOPT_URL, address.c_str()) == CURLE_OK &&
      // Only https, also after a redirect: a signed update still must not travel in the clear.
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // A dead or stalled server must not hold the update up until the program restarts.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::max<uint64_t>(options.min_rate, 1))) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>((options.stall_timeout.count() + 999) / 1000)) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
  if (made && !options.ca_file.empty()) {
    made = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!made) return fail("builder error");

  CURLcode code = curl_easy_perform(h);
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (transfer.refused_status) {
    std::string kind =
        transfer.status < 500 ? "HTTP status client error" : "HTTP status server error";
    return fail(kind + " (" + std::to_string(transfer.status) + " " +
                std::string(reason_phrase(transfer.status)) + ")" + for_url("", url));
  }
  if (transfer.too_large) {
    return fail(for_url("error decoding response body", url,
                        "the download is larger than " +
                            std::to_string(options.max_bytes / (1024 * 1024)) + " MiB"));
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {  // an error response without a body
      std::string kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
      return fail(kind + " (" + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                  ")" + for_url("", url));
    }
    return std::move(transfer.body);
  }
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return fail("builder error");
    case CURLE_UNSUPPORTED_PROTOCOL:  // the first address is https, so this is a redirect's
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(for_url("error following redirect", url, detail));
    default:
      break;
  }
  if (transfer.body_started) return fail(for_url("error decoding response body", url, detail));
  return fail(for_url("error sending request", url, detail));
}

}  // namespace tolvy::winupdate
