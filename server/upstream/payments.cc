#include "server/upstream/payments.h"

#include <charconv>

#include "server/core/crypto.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {

Result<Json> PaymentProvider::call(std::string_view method, std::string_view path,
                                   std::string body) const {
  std::string base = settings_.stripe_api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  UpstreamRequest request{std::string(method),
                          base + std::string(path),
                          {{"Authorization", "Bearer " + secrets_.value("stripe")}},
                          std::move(body),
                          "application/x-www-form-urlencoded"};
  Result<UpstreamReply> reply = call_upstream(request);
  if (!reply) return fail("payment provider: " + reply.error());
  Json answer = parse_json_text(reply->body);
  if (reply->status < 200 || reply->status > 299) {
    std::string message = "status " + std::to_string(reply->status);
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
        answer["error"].value("message", Json()).is_string()) {
      message += ": " + answer["error"]["message"].get<std::string>();
    }
    return fail("payment provider " + std::string(path) + ": " + message);
  }
  if (!answer.is_object()) return fail("payment provider " + std::string(path) + ": not JSON");
  return answer;
}

Result<Json> PaymentProvider::post(std::string_view path, const FormFields& fields) const {
  return call("POST", path, form_encode(fields));
}

Result<Json> PaymentProvider::get(std::string_view path) const { return call("GET", path, ""); }

WebhookCheck check_webhook(std::string_view header, std::string_view body, std::string_view secret,
                           int64_t now, int64_t tolerance) {
  if (secret.empty()) return WebhookCheck::kBadSignature;
  std::string_view time_text;
  std::vector<std::string_view> signatures;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view part = header.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.rfind("t=", 0) == 0) time_text = part.substr(2);
    if (part.rfind("v1=", 0) == 0) signatures.push_back(part.substr(3));
    start = comma + 1;
  }
  int64_t time = 0;
  auto [end, error] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
  if (time_text.empty() || error != std::errc() || end != time_text.data() + time_text.size() ||
      signatures.empty()) {
    return WebhookCheck::kBadSignature;
  }
  std::string expected = hmac_sha256_hex(secret, std::string(time_text) + "." + std::string(body));
  bool matched = false;
  for (std::string_view signature : signatures) {
    matched = equal_constant_time(signature, expected) || matched;
  }
  if (!matched) return WebhookCheck::kBadSignature;
  if (time < now - tolerance || time > now + tolerance) return WebhookCheck::kStale;
  return WebhookCheck::kValid;
}

std::string sign_webhook(std::string_view body, std::string_view secret, int64_t time) {
  std::string stamp = std::to_string(time);
  return "t=" + stamp + ",v1=" + hmac_sha256_hex(secret, stamp + "." + std::string(body));
}

}  // namespace tolvy::server
