// Calls to the services the server depends on (the payment provider, Google's sign-in), at base
// addresses from the settings, through libcurl. HTTPS with the system's certificate authorities
// (HTTP/2 where the service offers it, through the proxy the environment names, if any); plain
// HTTP only to a loopback address, where local stand-ins run.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tolvy::server {

struct UpstreamRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  // How long the answer may take once sent: a model's long answer takes minutes.
  int read_timeout_seconds = 30;
  // Reuse this worker's open connection to the upstream: for frequent calls whose repeat after
  // a lost connection does no harm.
  bool keep_connection = false;
  // Once set, the call ends within a moment: the connection is dropped and the call fails with
  // kUpstreamCancelled. Read from the calling thread only.
  const std::atomic<bool>* cancel = nullptr;
};

// The end of the failure text of a call whose `cancel` was set.
inline constexpr const char* kUpstreamCancelled = "cancelled";

struct UpstreamReply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Thread: any. Fails with a short description (the host and the cause, never a header) when no
// answer arrives; any status is an answer.
Result<UpstreamReply> call_upstream(const UpstreamRequest& request);

// "a=1&b=x%20y": application/x-www-form-urlencoded, keys and values percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string percent_encode(std::string_view text);

}  // namespace tolvy::server
