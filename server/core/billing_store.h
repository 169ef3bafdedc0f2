// Billing in the database: subscriptions, the checkouts opened for them and for credit packs,
// the provider's prices kept for reuse, and the payment provider's events, each applied at most
// once. Thread-safe; keeps nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/core/server_config.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct Subscription {
  std::string provider_id;
  std::string plan;
  std::string status;  // as the provider last told it; empty before its first word
  int64_t period_end = 0;
  bool cancel_at_period_end = false;
};

// What a hosted payment page sells, remembered so that its event credits what was bought here
// and not what the event says.
struct Checkout {
  std::string id;  // the provider's
  int64_t user_id = 0;
  std::string kind;  // "pack" or "plan"
  std::string item;  // the offer's id
  int64_t credits = 0;
  int64_t amount = 0;
  std::string currency;
};

// An upgrade's extra credits, waiting for its paid invoice.
struct PendingUpgrade {
  std::string provider_id;  // the subscription's
  int64_t credits = 0;      // for a whole period
  int64_t period_end = 0;
  int64_t amount = 0;  // the difference in price for a whole period
};

// One of the payment provider's events, as its webhook delivers it.
struct PaymentEvent {
  std::string id;
  std::string type;
  Json object;  // the event's data object

  // None when `event` is not an event.
  static std::optional<PaymentEvent> from(const Json& event);
};

class BillingStore {
 public:
  explicit BillingStore(Database& db) : db_(db) {}

  Result<std::optional<Subscription>> subscription(int64_t user_id);
  Result<void> keep_checkout(const Checkout& checkout, int64_t now);

  // The provider's price kept under `key`, or none.
  Result<std::optional<std::string>> price(std::string_view key);
  // Keeps the first price made under `key`.
  Result<void> keep_price(std::string_view key, std::string_view price_id);

  // The user's subscription moved to `plan`, with the upgrade's credits waiting when it is one,
  // committed together.
  Result<void> change_plan(int64_t user_id, std::string_view plan,
                           const std::optional<PendingUpgrade>& upgrade, int64_t now);
  Result<void> set_cancel_at_period_end(int64_t user_id, bool cancel, int64_t now);

  // Applies one of the provider's events in one transaction: completed checkouts, paid invoices
  // and subscription changes move credits and subscriptions; other types are only recorded.
  // False when the event was applied before. A failure rolls it back whole, so the provider's
  // retry applies it later.
  Result<bool> apply_event(const PaymentEvent& event, const ServerConfig& config, int64_t now);

 private:
  Database& db_;
};

}  // namespace tolvy::server
