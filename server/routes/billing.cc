// Billing: credit packs and monthly plans paid through the payment provider's hosted pages. The
// provider's webhook is what changes credits and subscriptions, once its signature holds; each
// delivery is applied at most once.
#include "server/core/log.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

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
  Result<void> kept = s.billing.keep_checkout(
      {id, call.me().id, std::string(kind), offer.id, offer.credits, offer.amount, currency},
      s.now());
  if (!kept) return Reply::internal("checkout: " + kept.error());
  return Reply::json({{"url", url}});
}

Reply subscription(Call& call) {
  Result<std::optional<Subscription>> found = call.services.billing.subscription(call.me().id);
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
  Result<ServerConfig> config = s.config.load(call.config_version);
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
  Result<std::optional<std::string>> kept = s.billing.price(key);
  if (!kept) return kept.failure();
  if (*kept) return **kept;
  Result<Json> price = s.payments.post("/v1/prices", {{"currency", currency},
                                                      {"unit_amount", std::to_string(plan.amount)},
                                                      {"recurring[interval]", "month"},
                                                      {"product_data[name]", plan.name}});
  if (!price) return price.failure();
  std::string id = price->value("id", "");
  if (id.empty()) return fail(std::string("payment provider: price without id"));
  if (Result<void> stored = s.billing.keep_price(key, id); !stored) return stored.failure();
  return id;
}

Reply change_plan(Call& call) {
  Body body(call, {"id"});
  std::string id = body.text("id");
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  std::optional<Offer> plan = config->plan(id, call.lang);
  if (!plan) return Reply::error(404, "unknown_plan", kUnknownPlan);
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  Result<std::optional<Subscription>> current = s.billing.subscription(call.me().id);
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
  std::optional<PendingUpgrade> pending;
  if (extra > 0) pending = PendingUpgrade{sub.provider_id, extra, sub.period_end, full_price};
  Result<void> saved = s.billing.change_plan(call.me().id, plan->id, pending, s.now());
  if (!saved) return Reply::internal("plan change: " + saved.error());
  call.user->plan = plan->id;
  return Reply::json(Json::object());
}

Reply cancel(Call& call) {
  Body body(call, {"resume"});
  bool resume = body.optional_boolean("resume").value_or(false);
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<std::optional<Subscription>> current = s.billing.subscription(call.me().id);
  if (!current) return Reply::internal("subscription: " + current.error());
  if (!*current || (*current)->status.empty()) {
    return Reply::error(400, "no_subscription", kNoSubscription);
  }
  if (!s.payments.configured())
    return Reply::error(503, "billing_unavailable", kBillingUnavailable);
  Result<Json> changed = s.payments.post("/v1/subscriptions/" + (*current)->provider_id,
                                         {{"cancel_at_period_end", resume ? "false" : "true"}});
  if (!changed) return payment_failure(changed.error());
  Result<void> set = s.billing.set_cancel_at_period_end(call.me().id, !resume, s.now());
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
  std::optional<PaymentEvent> event = PaymentEvent::from(parse_json_text(call.request.body));
  if (!event) return Reply::error(400, "bad_request", {"Not an event.", "Ekki atburður."});
  // Read before the event's transaction: inside it, only its own connection may be used.
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  Result<bool> applied = s.billing.apply_event(*event, *config, s.now());
  if (!applied) return Reply::internal("webhook " + event->type + ": " + applied.error());
  return Reply::json({{"received", true}, {"duplicate", !*applied}});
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
