#include "server/core/billing_store.h"

#include <algorithm>

#include "server/core/accounts.h"

namespace tolvy::server {
namespace {

std::string text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

int64_t integer_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

// The user a provider object belongs to: by its subscription, else by its customer.
Result<std::optional<int64_t>> owner(SqlConnection& c, std::string_view subscription,
                                     std::string_view customer) {
  if (!subscription.empty()) {
    Result<SqlResult> row =
        c.run("SELECT user_id FROM subscriptions WHERE provider_id = $1", {subscription});
    if (!row) return row.failure();
    if (!row->rows.empty()) return std::optional<int64_t>(row->rows.front().integer(0));
  }
  if (customer.empty()) return std::optional<int64_t>();
  Result<SqlResult> row = c.run("SELECT id FROM users WHERE billing_customer = $1", {customer});
  if (!row) return row.failure();
  if (row->rows.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(row->rows.front().integer(0));
}

Result<void> checkout_completed(SqlConnection& c, const Json& session, int64_t now) {
  std::string id = text_at(session, "id");
  Result<SqlResult> row = c.run(
      "SELECT user_id, kind, item, credits FROM checkouts WHERE id = $1 AND completed_at IS NULL",
      {id});
  if (!row) return row.failure();
  if (row->rows.empty()) return {};  // not ours, or already applied
  int64_t user_id = row->rows.front().integer(0);
  std::string kind = row->rows.front().text(1);
  std::string item = row->rows.front().text(2);
  int64_t credits = row->rows.front().integer(3);
  if (kind == "pack" && text_at(session, "payment_status") != "paid") return {};
  Result<SqlResult> marked =
      c.run("UPDATE checkouts SET completed_at = $2 WHERE id = $1", {id, now});
  if (!marked) return marked.failure();
  if (kind == "pack") {
    auto credited = Accounts::change_credits(c, user_id, credits, "pack", "checkout:" + id, now);
    if (!credited) return credited.failure();
    return {};
  }
  std::string provider_id = text_at(session, "subscription");
  if (provider_id.empty()) return {};
  Result<SqlResult> stored = c.run(
      "INSERT INTO subscriptions (user_id, provider_id, plan, status, updated_at) "
      "VALUES ($1, $2, $3, 'active', $4) ON CONFLICT (user_id) DO UPDATE SET "
      "provider_id = excluded.provider_id, plan = excluded.plan, status = excluded.status, "
      "cancel_at_period_end = 0, updated_at = excluded.updated_at",
      {user_id, provider_id, item, now});
  if (!stored) return stored.failure();
  return {};
}

// The subscription id of an invoice, in the older and the newer shape of the provider's API.
std::string invoice_subscription(const Json& invoice) {
  std::string id = text_at(invoice, "subscription");
  if (!id.empty()) return id;
  if (invoice.contains("parent") && invoice["parent"].is_object()) {
    return text_at(invoice["parent"].value("subscription_details", Json::object()), "subscription");
  }
  return "";
}

// The paid invoice of an upgrade brings the oldest waiting upgrade's extra credits, in proportion
// to what the invoice says was paid of the difference for a whole period (an upgrade near the
// period's end costs little and brings little). One plan reached twice in a period (down and
// back up) brings them once.
Result<void> upgrade_paid(SqlConnection& c, const Json& invoice, int64_t now) {
  std::string subscription = invoice_subscription(invoice);
  Result<SqlResult> row = c.run(
      "SELECT id, user_id, plan, credits, period_end, amount FROM plan_upgrades "
      "WHERE provider_id = $1 AND granted_at IS NULL ORDER BY id LIMIT 1",
      {subscription});
  if (!row) return row.failure();
  if (row->rows.empty()) return {};
  const SqlRow& r = row->rows.front();
  Result<SqlResult> marked =
      c.run("UPDATE plan_upgrades SET granted_at = $2 WHERE id = $1", {r.integer(0), now});
  if (!marked) return marked.failure();
  int64_t credits = r.integer(3);
  if (int64_t full_price = r.integer(5); full_price > 0) {
    const Json& paid = invoice.value("amount_paid", Json(0));
    int64_t amount =
        paid.is_number_integer() ? std::clamp<int64_t>(paid.get<int64_t>(), 0, full_price) : 0;
    credits = static_cast<int64_t>(static_cast<__int128>(credits) * amount / full_price);
  }
  if (credits <= 0) return {};
  auto credited = Accounts::change_credits(
      c, r.integer(1), credits, "plan_upgrade",
      "upgrade:" + subscription + ":" + std::to_string(r.integer(4)) + ":" + r.text(2), now);
  if (!credited) return credited.failure();
  return {};
}

// A paid invoice of a new or renewed subscription brings the plan's monthly credits.
Result<void> invoice_paid(SqlConnection& c, const ServerConfig& config, const Json& invoice,
                          int64_t now) {
  std::string reason = text_at(invoice, "billing_reason");
  if (reason == "subscription_update") return upgrade_paid(c, invoice, now);
  if (reason != "subscription_create" && reason != "subscription_cycle") return {};
  std::string subscription = invoice_subscription(invoice);
  Result<std::optional<int64_t>> user = owner(c, subscription, text_at(invoice, "customer"));
  if (!user) return user.failure();
  if (!*user) return {};
  std::string plan_id;
  Result<SqlResult> row = c.run("SELECT plan FROM subscriptions WHERE user_id = $1", {**user});
  if (!row) return row.failure();
  if (!row->rows.empty()) {
    plan_id = row->rows.front().text(0);
  } else {
    // The invoice can arrive before the checkout's own event: the plan is the one bought.
    Result<SqlResult> bought = c.run(
        "SELECT item FROM checkouts WHERE user_id = $1 AND kind = 'plan' ORDER BY created_at DESC "
        "LIMIT 1",
        {**user});
    if (!bought) return bought.failure();
    if (!bought->rows.empty()) plan_id = bought->rows.front().text(0);
  }
  std::optional<Offer> plan = config.plan(plan_id, Lang::kEn);
  if (!plan || plan->credits <= 0) return {};
  auto credited = Accounts::change_credits(c, **user, plan->credits, "plan",
                                           "invoice:" + text_at(invoice, "id"), now);
  if (!credited) return credited.failure();
  return {};
}

Result<void> subscription_changed(SqlConnection& c, const ServerConfig& config, const Json& object,
                                  bool deleted, int64_t now) {
  std::string provider_id = text_at(object, "id");
  std::string status = text_at(object, "status");
  if (deleted || status == "canceled" || status == "incomplete_expired") {
    Result<SqlResult> removed =
        c.run("DELETE FROM subscriptions WHERE provider_id = $1", {provider_id});
    if (!removed) return removed.failure();
    return {};
  }
  Result<std::optional<int64_t>> user = owner(c, provider_id, text_at(object, "customer"));
  if (!user) return user.failure();
  if (!*user) return {};
  std::string plan = text_at(object.value("metadata", Json::object()), "plan");
  if (!config.plan(plan, Lang::kEn)) plan.clear();
  int64_t period_end = integer_at(object, "current_period_end");
  if (period_end == 0 && object.contains("items") && object["items"].is_object()) {
    const Json& data = object["items"].value("data", Json::array());
    if (data.is_array() && !data.empty()) period_end = integer_at(data[0], "current_period_end");
  }
  bool cancelling = object.value("cancel_at_period_end", Json(false)) == Json(true);
  Result<SqlResult> stored = c.run(
      "INSERT INTO subscriptions (user_id, provider_id, plan, status, period_end, "
      "cancel_at_period_end, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (user_id) DO UPDATE SET provider_id = excluded.provider_id, "
      "plan = CASE WHEN excluded.plan = '' THEN subscriptions.plan ELSE excluded.plan END, "
      "status = excluded.status, period_end = excluded.period_end, "
      "cancel_at_period_end = excluded.cancel_at_period_end, updated_at = excluded.updated_at",
      {**user, provider_id, plan, status, period_end, cancelling, now});
  if (!stored) return stored.failure();
  return {};
}

}  // namespace

std::optional<PaymentEvent> PaymentEvent::from(const Json& event) {
  std::string id = text_at(event, "id");
  std::string type = text_at(event, "type");
  if (id.empty() || type.empty() || !event.contains("data") || !event["data"].is_object()) {
    return std::nullopt;
  }
  return PaymentEvent{std::move(id), std::move(type),
                      event["data"].value("object", Json::object())};
}

Result<std::optional<Subscription>> BillingStore::subscription(int64_t user_id) {
  Result<SqlResult> row = db_.run(
      "SELECT provider_id, plan, status, period_end, cancel_at_period_end FROM subscriptions "
      "WHERE user_id = $1",
      {user_id});
  if (!row) return row.failure();
  if (row->rows.empty()) return std::optional<Subscription>();
  const SqlRow& r = row->rows.front();
  return std::optional<Subscription>(
      Subscription{r.text(0), r.text(1), r.text(2), r.integer(3), r.integer(4) != 0});
}

Result<void> BillingStore::keep_checkout(const Checkout& checkout, int64_t now) {
  return execute(
      db_,
      "INSERT INTO checkouts (id, user_id, kind, item, credits, amount, currency, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {checkout.id, checkout.user_id, checkout.kind, checkout.item, checkout.credits,
       checkout.amount, checkout.currency, now});
}

Result<std::optional<std::string>> BillingStore::price(std::string_view key) {
  Result<SqlResult> kept = db_.run("SELECT price_id FROM billing_prices WHERE key = $1", {key});
  if (!kept) return kept.failure();
  if (kept->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(kept->rows.front().text(0));
}

Result<void> BillingStore::keep_price(std::string_view key, std::string_view price_id) {
  return execute(
      db_,
      "INSERT INTO billing_prices (key, price_id) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
      {key, price_id});
}

Result<void> BillingStore::change_plan(int64_t user_id, std::string_view plan,
                                       const std::optional<PendingUpgrade>& upgrade, int64_t now) {
  return db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> set = c.run(
        "UPDATE subscriptions SET plan = $2, cancel_at_period_end = 0, updated_at = $3 "
        "WHERE user_id = $1",
        {user_id, plan, now});
    if (!set) return set.failure();
    if (upgrade) {
      Result<SqlResult> pending = c.run(
          "INSERT INTO plan_upgrades (user_id, provider_id, plan, credits, period_end, "
          "created_at, amount) VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {user_id, upgrade->provider_id, plan, upgrade->credits, upgrade->period_end, now,
           upgrade->amount});
      if (!pending) return pending.failure();
    }
    return {};
  });
}

Result<void> BillingStore::set_cancel_at_period_end(int64_t user_id, bool cancel, int64_t now) {
  return execute(
      db_, "UPDATE subscriptions SET cancel_at_period_end = $2, updated_at = $3 WHERE user_id = $1",
      {user_id, cancel, now});
}

Result<bool> BillingStore::apply_event(const PaymentEvent& event, const ServerConfig& config,
                                       int64_t now) {
  bool duplicate = false;
  Result<void> applied = db_.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> first = c.run(
        "INSERT INTO webhook_events (id, type, received_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (id) DO NOTHING",
        {event.id, event.type, now});
    if (!first) return first.failure();
    if (first->changes == 0) {
      duplicate = true;
      return {};
    }
    const std::string& type = event.type;
    if (type == "checkout.session.completed" ||
        type == "checkout.session.async_payment_succeeded") {
      return checkout_completed(c, event.object, now);
    }
    if (type == "invoice.paid") return invoice_paid(c, config, event.object, now);
    if (type == "customer.subscription.created" || type == "customer.subscription.updated") {
      return subscription_changed(c, config, event.object, false, now);
    }
    if (type == "customer.subscription.deleted") {
      return subscription_changed(c, config, event.object, true, now);
    }
    return {};
  });
  if (!applied) return applied.failure();
  return !duplicate;
}

}  // namespace tolvy::server
