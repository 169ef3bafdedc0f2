// The payment provider (Stripe): its HTTPS API at the configured base address with the secret
// key that is set, and the check of its webhook signatures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/core/secrets.h"
#include "server/core/settings.h"

namespace tolvy::server {

using FormFields = std::vector<std::pair<std::string, std::string>>;

class PaymentProvider {
 public:
  PaymentProvider(const Settings& settings, Secrets& secrets)
      : settings_(settings), secrets_(secrets) {}

  bool configured() const { return !secrets_.value("stripe").empty(); }

  // Thread: any. The answer's JSON object, or a failure with the provider's own message (or the
  // connection's), never with the key.
  Result<Json> post(std::string_view path, const FormFields& fields) const;
  Result<Json> get(std::string_view path) const;

 private:
  Result<Json> call(std::string_view method, std::string_view path, std::string body) const;
  const Settings& settings_;
  Secrets& secrets_;
};

enum class WebhookCheck { kValid, kBadSignature, kStale };

// Checks a "Stripe-Signature" header (t=<unix seconds>,v1=<hex HMAC-SHA-256 of "t.body">, ...)
// against the webhook secret, reading it as the provider's own library does. A signature older
// than `tolerance` seconds is stale, so a captured delivery cannot be replayed later; a newer one
// is not (the sender's clock may be ahead).
WebhookCheck check_webhook(std::string_view header, std::string_view body, std::string_view secret,
                           int64_t now, int64_t tolerance = 300);

// The header a genuine delivery at `time` would carry; for tests and the local stand-ins.
std::string sign_webhook(std::string_view body, std::string_view secret, int64_t time);

}  // namespace tolvy::server
