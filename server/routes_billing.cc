// Billing: credit packs and monthly plans paid through the payment provider's hosted pages. The
// provider's webhook is what changes credits and subscriptions, once its signature holds; each
// delivery is applied at most once.
#include <algorithm>

#include "server/body.h"
#include "server/log.h"
#include "server/routes.h"
#include "server/services.h"

namespace tolvy::server {
namespace {

const Text kBillingUnavailable{"Payments aren't set up on this server.",
                               "Greiðslur eru ekki uppsettar á þessum þjóni."};
const Text kPaymentFailed{"The payment service didn't answer. Try again in a moment.",
                          "Greiðsluþjónustan svaraði ekki. Reyndu aftur eftir smá stund."};
const Text kUnknownPack{"That credit pack doesn't exist.", "Þessi einingapakki er ekki til."};
const Text kUnknownPlan{"That plan doesn't exist.", "Þessi áskriftarleið er ekki til."};
const Text kUnknownKind{"Unknown kind of purchase.", "Óþekkt tegund kaupa."};
const Text kNoSubscription{"You have no subscription.", "Þú ert ekki með áskrift."};
const Text kSamePlan{"You're already on this plan.", "Þú ert þegar á þessari leið."};
const Text kNoBilling{"There are no payments on this account yet.",
                      "Engar greiðslur eru enn á þessum aðgangi."};

struct Subscription {
  std::string provider_id;
  std::string plan;
  std::string status;
  int64_t period_end = 0;
  bool cancel_at_period_end = false;
};

Result<std::optional<Subscription>> subscription_of(SqlConnection* c, Database& db,
                                                    int64_t user_id) {
  const char* sql =
      "SELECT provider_id, plan, status, period_end, cancel_at_period_end FROM subscriptions "
      "WHERE user_id = $1";
  Result<SqlResult> row = c != nullptr ? c->run(sql, {user_id}) : db.run(sql, {user_id});
  if (!row) return row.failure();
  if (row->rows.empty()) return std::optional<Subscription>();
  const SqlRow& r = row->rows.front();
  return std::optional<Subscription>(
      Subscription{r.text(0), r.text(1), r.text(2), r.integer(3), r.integer(4) != 0});
}

Reply payment_failure(const std::string& detail) {
  return Reply::error(502, "payment_error", kPaymentFailed, detail);
}

std::string return_url(const Services& s, std::string_view page) {
  return s.settings.base_url() + "/billing/" + std::string(page);
}

// The provider's customer for this user, made on first need.
Result<std::string> customer_of(Call& call) {
  const User& user = call.me();
  if (user.billing_customer) return *user.billing_customer;
  Services& s = call.services;
  Result<Json> customer = s.payments.post(
      "/v1/customers", {{"email", user.email}, {"metadata[user_id]", std::to_string(user.id)}});
  if (!customer) return customer.failure();
  std::string id = customer->value("id", "");
  if (id.empty()) return fail(std::string("payment provider: customer without id"));
  if (Result<void> kept = s.accounts.set_billing_customer(user.id, id); !kept)
    return kept.failure();
  call.user->billing_customer = id;
  return id;
}

// Opens a hosted payment page for a pack or a first plan and remembers what it sells, so the
// webhook credits what was bought here and not what the delivery says.
Reply checkout_for(Call& call, std::string_view kind, const Offer& offer,
                   const std::string& currency) {
  Services& s = call.services;
  Result<std::string> customer = customer_of(call);
  if (!customer) return payment_failure(customer.error());
  std::string user_id = std::to_string(call.me().id);
  FormFields fields = {
      {"mode", kind == "pack" ? "payment" : "subscription"},
      {"customer", *customer},
      {"client_reference_id", user_id},
      {"success_url", return_url(s, "done")},
      {"cancel_url", return_url(s, "cancelled")},
      {"line_items[0][quantity]", "1"},
      {"line_items[0][price_data][currency]", currency},
      {"line_items[0][price_data][unit_amount]", std::to_string(offer.amount)},
      {"line_items[0][price_data][product_data][name]", offer.name},
      {"metadata[user_id]", user_id},
      {"metadata[kind]", std::string(kind)},
      {"metadata[item]", offer.id},
  };
  if (kind == "plan") {
    fields.emplace_back("line_items[0][price_data][recurring][interval]", "month");
    fields.emplace_back("subscription_data[metadata][plan]", offer.id);
    fields.emplace_back("subscription_data[metadata][user_id]", user_id);
  }
  Result<Json> session = s.payments.post("/v1/checkout/sessions", fields);
  if (!session) return payment_failure(session.error());
  std::string id = session->value("id", "");
  std::string url = session->value("url", "");
  if (id.empty() || url.empty()) return payment_failure("checkout session without id or url");
  Result<SqlResult> kept = s.db.run(
      "INSERT INTO checkouts (id, user_id, kind, item, credits, amount, currency, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {id, call.me().id, kind, offer.id, offer.credits, offer.amount, currency, s.now()});
  if (!kept) return Reply::internal("checkout: " + kept.error());
  return Reply::json({{"url", url}});
}

Reply subscription(Call& call) {
  Result<std::optional<Subscription>> found =
      subscription_of(nullptr, call.services.db, call.me().id);
  if (!found) return Reply::internal("subscription: " + found.error());
  if (!*found) {
    return Reply::json(
        {{"plan", nullptr}, {"status", ""}, {"periodEnd", nullptr}, {"cancelAtPeriodEnd", false}});
  }
  const Subscription& sub = **found;
  return Reply::json({{"plan", sub.plan},
                      {"status", sub.status},
                      {"periodEnd", sub.period_end == 0 ? Json(nullptr) : Json(sub.period_end)},
                      {"cancelAtPeriodEnd", sub.cancel_at_period_end}});
}

Reply checkout(Call& call) {
  Body body(call, {"kind", "id"});
  std::string kind = body.text("kind");
  std::string id = body.text("id");
  if (!body.ok()) return body.reply();
  if (kind != "pack") return Reply::error(400, "bad_kind", kUnknownKind);
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  std::optional<Offer> pack = config->pack(id, call.lang);
  if (!pack) return Reply::error(404, "unknown_pack", kUnknownPack);
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  return checkout_for(call, "pack", *pack, config->currency());
}

// The provider's monthly price for a plan at its present amount, made once and kept.
Result<std::string> plan_price(Services& s, const Offer& plan, const std::string& currency) {
  std::string key = "plan:" + plan.id + ":" + std::to_string(plan.amount) + ":" + currency;
  Result<SqlResult> kept = s.db.run("SELECT price_id FROM billing_prices WHERE key = $1", {key});
  if (!kept) return kept.failure();
  if (!kept->rows.empty()) return kept->rows.front().text(0);
  Result<Json> price = s.payments.post("/v1/prices", {{"currency", currency},
                                                      {"unit_amount", std::to_string(plan.amount)},
                                                      {"recurring[interval]", "month"},
                                                      {"product_data[name]", plan.name}});
  if (!price) return price.failure();
  std::string id = price->value("id", "");
  if (id.empty()) return fail(std::string("payment provider: price without id"));
  Result<SqlResult> stored = s.db.run(
      "INSERT INTO billing_prices (key, price_id) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
      {key, id});
  if (!stored) return stored.failure();
  return id;
}

Reply change_plan(Call& call) {
  Body body(call, {"id"});
  std::string id = body.text("id");
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  std::optional<Offer> plan = config->plan(id, call.lang);
  if (!plan) return Reply::error(404, "unknown_plan", kUnknownPlan);
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  Result<std::optional<Subscription>> current = subscription_of(nullptr, s.db, call.me().id);
  if (!current) return Reply::internal("subscription: " + current.error());
  if (!*current || (*current)->status.empty()) {
    return checkout_for(call, "plan", *plan, config->currency());
  }
  const Subscription& sub = **current;
  if (sub.plan == plan->id) return Reply::error(400, "same_plan", kSamePlan);

  Result<Json> remote = s.payments.get("/v1/subscriptions/" + sub.provider_id);
  if (!remote) return payment_failure(remote.error());
  std::string item;
  if (remote->contains("items") && (*remote)["items"].is_object()) {
    const Json& data = (*remote)["items"].value("data", Json::array());
    if (data.is_array() && !data.empty() && data[0].is_object()) item = data[0].value("id", "");
  }
  if (item.empty()) return payment_failure("subscription without an item");
  Result<std::string> price = plan_price(s, *plan, config->currency());
  if (!price) return payment_failure(price.error());

  std::optional<Offer> old = config->plan(sub.plan, call.lang);
  bool upgrade = !old || plan->amount > old->amount;
  // An upgrade is paid at once for the rest of the period; a switch is settled on the next
  // invoice.
  Result<Json> changed =
      s.payments.post("/v1/subscriptions/" + sub.provider_id,
                      {{"items[0][id]", item},
                       {"items[0][price]", *price},
                       {"proration_behavior", upgrade ? "always_invoice" : "create_prorations"},
                       {"cancel_at_period_end", "false"},
                       {"metadata[plan]", plan->id}});
  if (!changed) return payment_failure(changed.error());

  // The upgrade's extra credits come with its paid invoice (the webhook), not with this request.
  int64_t extra = upgrade && old ? plan->credits - old->credits : 0;
  int64_t full_price = upgrade && old ? plan->amount - old->amount : 0;
  Result<void> saved = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> set = c.run(
        "UPDATE subscriptions SET plan = $2, cancel_at_period_end = 0, updated_at = $3 "
        "WHERE user_id = $1",
        {call.me().id, plan->id, s.now()});
    if (!set) return set.failure();
    if (extra > 0) {
      Result<SqlResult> pending = c.run(
          "INSERT INTO plan_upgrades (user_id, provider_id, plan, credits, period_end, "
          "created_at, amount) VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {call.me().id, sub.provider_id, plan->id, extra, sub.period_end, s.now(), full_price});
      if (!pending) return pending.failure();
    }
    return {};
  });
  if (!saved) return Reply::internal("plan change: " + saved.error());
  call.user->plan = plan->id;
  return Reply::json(Json::object());
}

Reply cancel(Call& call) {
  Body body(call, {"resume"});
  bool resume = body.optional_boolean("resume").value_or(false);
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<std::optional<Subscription>> current = subscription_of(nullptr, s.db, call.me().id);
  if (!current) return Reply::internal("subscription: " + current.error());
  if (!*current || (*current)->status.empty()) {
    return Reply::error(400, "no_subscription", kNoSubscription);
  }
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  Result<Json> changed = s.payments.post("/v1/subscriptions/" + (*current)->provider_id,
                                         {{"cancel_at_period_end", resume ? "false" : "true"}});
  if (!changed) return payment_failure(changed.error());
  Result<SqlResult> set = s.db.run(
      "UPDATE subscriptions SET cancel_at_period_end = $2, updated_at = $3 WHERE user_id = $1",
      {call.me().id, !resume, s.now()});
  if (!set) return Reply::internal("cancel: " + set.error());
  return Reply::json(Json::object());
}

Reply portal(Call& call) {
  Body body(call, {});
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  if (!call.me().billing_customer) return Reply::error(400, "no_billing", kNoBilling);
  Result<Json> session = s.payments.post(
      "/v1/billing_portal/sessions",
      {{"customer", *call.me().billing_customer}, {"return_url", return_url(s, "done")}});
  if (!session) return payment_failure(session.error());
  std::string url = session->value("url", "");
  if (url.empty()) return payment_failure("portal session without url");
  return Reply::json({{"url", url}});
}

// ---- The webhook ----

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

Result<void> checkout_completed(Services& s, SqlConnection& c, const Json& session) {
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
      c.run("UPDATE checkouts SET completed_at = $2 WHERE id = $1", {id, s.now()});
  if (!marked) return marked.failure();
  if (kind == "pack") {
    auto credited =
        Accounts::change_credits(c, user_id, credits, "pack", "checkout:" + id, s.now());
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
      {user_id, provider_id, item, s.now()});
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
Result<void> upgrade_paid(Services& s, SqlConnection& c, const Json& invoice) {
  std::string subscription = invoice_subscription(invoice);
  Result<SqlResult> row = c.run(
      "SELECT id, user_id, plan, credits, period_end, amount FROM plan_upgrades "
      "WHERE provider_id = $1 AND granted_at IS NULL ORDER BY id LIMIT 1",
      {subscription});
  if (!row) return row.failure();
  if (row->rows.empty()) return {};
  const SqlRow& r = row->rows.front();
  Result<SqlResult> marked =
      c.run("UPDATE plan_upgrades SET granted_at = $2 WHERE id = $1", {r.integer(0), s.now()});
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
      "upgrade:" + subscription + ":" + std::to_string(r.integer(4)) + ":" + r.text(2), s.now());
  if (!credited) return credited.failure();
  return {};
}

// A paid invoice of a new or renewed subscription brings the plan's monthly credits.
Result<void> invoice_paid(Services& s, SqlConnection& c, const ServerConfig& config,
                          const Json& invoice) {
  std::string reason = text_at(invoice, "billing_reason");
  if (reason == "subscription_update") return upgrade_paid(s, c, invoice);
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
                                           "invoice:" + text_at(invoice, "id"), s.now());
  if (!credited) return credited.failure();
  return {};
}

Result<void> subscription_changed(Services& s, SqlConnection& c, const ServerConfig& config,
                                  const Json& object, bool deleted) {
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
      {**user, provider_id, plan, status, period_end, cancelling, s.now()});
  if (!stored) return stored.failure();
  return {};
}

Reply webhook(Call& call) {
  Services& s = call.services;
  if (s.secrets.value("stripeWebhook").empty()) {
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  }
  WebhookCheck check = check_webhook(call.request.header("stripe-signature"), call.request.body,
                                     s.secrets.value("stripeWebhook"), s.now());
  if (check != WebhookCheck::kValid) {
    return Reply::error(
        400, "bad_signature",
        {"The webhook signature doesn't hold.", "Undirskrift vefkróksins stenst ekki."},
        check == WebhookCheck::kStale ? "stale signature" : "signature mismatch");
  }
  Json event = parse_json_text(call.request.body);
  std::string id = text_at(event, "id");
  std::string type = text_at(event, "type");
  if (id.empty() || type.empty() || !event.contains("data") || !event["data"].is_object()) {
    return Reply::error(400, "bad_request", {"Not an event.", "Ekki atburður."});
  }
  const Json object = event["data"].value("object", Json::object());
  // Read before the transaction: inside it, only its own connection may be used.
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  bool duplicate = false;
  Result<void> applied = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> first = c.run(
        "INSERT INTO webhook_events (id, type, received_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (id) DO NOTHING",
        {id, type, s.now()});
    if (!first) return first.failure();
    if (first->changes == 0) {
      duplicate = true;
      return {};
    }
    if (type == "checkout.session.completed" ||
        type == "checkout.session.async_payment_succeeded") {
      return checkout_completed(s, c, object);
    }
    if (type == "invoice.paid") return invoice_paid(s, c, *config, object);
    if (type == "customer.subscription.created" || type == "customer.subscription.updated") {
      return subscription_changed(s, c, *config, object, false);
    }
    if (type == "customer.subscription.deleted") {
      return subscription_changed(s, c, *config, object, true);
    }
    return {};
  });
  // A failure rolls the event back, so the provider's retry applies it later.
  if (!applied) return Reply::internal("webhook " + type + ": " + applied.error());
  return Reply::json({{"received", true}, {"duplicate", duplicate}});
}

Reply return_page(Call& call, const Text& line) {
  return Reply::content(
      web_page(call.lang, "Tolvy", "<p>" + escape_html(line.in(call.lang)) + "</p>"),
      "text/html; charset=utf-8");
}

}  // namespace

void add_billing_routes(Router& router) {
  router.add({"GET", "/v1/billing/subscription", Access::kSignedIn, subscription});
  router.add(upstream({"POST", "/v1/billing/checkout", Access::kSignedIn, checkout}));
  router.add(upstream({"POST", "/v1/billing/plan", Access::kSignedIn, change_plan}));
  router.add(upstream({"POST", "/v1/billing/cancel", Access::kSignedIn, cancel}));
  router.add(upstream({"POST", "/v1/billing/portal", Access::kSignedIn, portal}));
  router.add({"POST", "/v1/billing/webhook", Access::kPublic, webhook, 1 << 20});
  router.add({"GET", "/billing/done", Access::kPublic, [](Call& call) {
                return return_page(
                    call, {"Thank you. You can close this window and go back to Tolvy.",
                           "Takk fyrir. Þú getur lokað þessum glugga og farið aftur í Tolvy."});
              }});
  router.add({"GET", "/billing/cancelled", Access::kPublic, [](Call& call) {
                return return_page(call, {"Nothing was paid. You can close this window.",
                                          "Ekkert var greitt. Þú getur lokað þessum glugga."});
              }});
}

}  // namespace tolvy::server
