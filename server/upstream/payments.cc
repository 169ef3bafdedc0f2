#include "server/upstream/payments.h"

#include <charconv>
#include <optional>
#include <vector>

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

namespace {

// The leading whole number of `text` as the provider's library reads it (blanks first, a sign,
// digits up to the first other character); none without digits, or with more than a time has.
std::optional<int64_t> leading_number(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  size_t digits = at;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == at || digits - at > 15) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data() + at, text.data() + digits, value);
  return negative ? -value : value;
}

}  // namespace

WebhookCheck check_webhook(std::string_view header, std::string_view body, std::string_view secret,
                           int64_t now, int64_t tolerance) {
  if (secret.empty()) return WebhookCheck::kBadSignature;
  // Read as the provider's own library reads it: entries split at each comma as they stand,
  // each at its "=" signs, the name before the first and the value up to the second; the last
  // "t" wins.
  std::optional<int64_t> time;
  bool has_time = false;
  std::vector<std::string_view> signatures;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view part = header.substr(start, comma - start);
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = part.substr(eq + 1);
      value = value.substr(0, value.find('='));
    }
    if (name == "t") {
      has_time = true;
      time = leading_number(value);
    }
    if (name == "v1" && eq != std::string_view::npos) signatures.push_back(value);
    start = comma + 1;
  }
  if (!has_time || !time || signatures.empty()) return WebhookCheck::kBadSignature;
  std::string expected = hmac_sha256_hex(secret, std::to_string(*time) + "." + std::string(body));
  bool matched = false;
  for (std::string_view signature : signatures) {
    matched = equal_constant_time(signature, expected) || matched;
  }
  if (!matched) return WebhookCheck::kBadSignature;
  // Only age is refused: a sender's clock ahead of ours delays no payment.
  if (now - *time > tolerance) return WebhookCheck::kStale;
  return WebhookCheck::kValid;
}

std::string sign_webhook(std::string_view body, std::string_view secret, int64_t time) {
  std::string stamp = std::to_string(time);
  return "t=" + stamp + ",v1=" + hmac_sha256_hex(secret, stamp + "." + std::string(body));
}

}  // namespace tolvy::server
