// Billing against a stand-in for the payment provider on loopback.
#include <gtest/gtest.h>

#include <ctime>

#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"
#include "server/upstream/payments.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;

constexpr const char* kKey = "sk_test_not_a_real_key";
constexpr const char* kWebhookSecret = "whsec_test_secret";

class Billing : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.stripe_secret_key = kKey;
    settings.stripe_webhook_secret = kWebhookSecret;
    settings.stripe_api_url = stripe.base();
    int sessions = 0;
    stripe.on("POST", "/v1/customers", [](const SeenRequest& r) {
      return FakeAnswer{200, Json({{"id", "cus_" + r.form.at("metadata[user_id]")}}).dump()};
    });
    stripe.on("POST", "/v1/checkout/sessions", [sessions](const SeenRequest&) mutable {
      std::string id = "cs_" + std::to_string(++sessions);
      return FakeAnswer{200, Json({{"id", id}, {"url", "https://pay.example/" + id}}).dump()};
    });
  }

  // Delivers an event as the provider would, signed now unless told otherwise.
  Answer deliver(const Json& event, std::optional<std::string> signature = std::nullopt) {
    std::string body = event.dump();
    std::string header = signature.value_or(
        sign_webhook(body, kWebhookSecret, static_cast<int64_t>(std::time(nullptr))));
    return client().send("POST", "/v1/billing/webhook", body, "application/json",
                         {{"Stripe-Signature", header}});
  }

  static Json event(const std::string& id, const std::string& type, Json object) {
    return {{"id", id}, {"type", type}, {"data", {{"object", std::move(object)}}}};
  }

  FakeUpstream stripe;
};
TOLVY_API_SUITE(Billing);

// The webhook's effects, event by event, on checkouts kept as the routes keep them.
class BillingCalls : public CallTest {
 protected:
  void SetUp() override {
    settings.stripe_webhook_secret = kWebhookSecret;
    ASSERT_NO_FATAL_FAILURE(open());
    ada = calls->sign_up("ada@example.com");
    Services& s = calls->services();
    ASSERT_TRUE(s.accounts.set_billing_customer(ada.id, "cus_ada").ok());
    ASSERT_TRUE(
        s.billing.keep_checkout({"cs_pack", ada.id, "pack", "pack-1000", 1000, 500, "eur"}, s.now())
            .ok());
    ASSERT_TRUE(
        s.billing.keep_checkout({"cs_plan", ada.id, "plan", "basic", 5000, 990, "eur"}, s.now())
            .ok());
  }

  Answer deliver(const Json& event) {
    std::string body = event.dump();
    return calls->call(
        "POST", "/v1/billing/webhook", {}, body,
        {{"stripe-signature",
          sign_webhook(body, kWebhookSecret, static_cast<int64_t>(std::time(nullptr)))}});
  }

  testing::Caller ada;
};
TOLVY_API_SUITE(BillingCalls);

TEST_P(BillingCalls, EachEventMovesCreditsAndTheSubscriptionOnce) {
  auto event = [](const std::string& id, const std::string& type, Json object) {
    return Json{{"id", id}, {"type", type}, {"data", {{"object", std::move(object)}}}};
  };
  struct Step {
    const char* name;
    Json event;
    int64_t credits;
    const char* status;  // of the subscription, "" for none
    const char* plan = "";
    int64_t period_end = 0;
    bool duplicate = false;
  } steps[] = {
      {"a pack not yet paid",
       event("evt_1", "checkout.session.completed",
             {{"id", "cs_pack"}, {"payment_status", "unpaid"}}),
       0, ""},
      {"paid later",
       event("evt_2", "checkout.session.async_payment_succeeded",
             {{"id", "cs_pack"}, {"payment_status", "paid"}}),
       1000, ""},
      {"the same payment in another event",
       event("evt_3", "checkout.session.completed",
             {{"id", "cs_pack"}, {"payment_status", "paid"}}),
       1000, ""},
      {"a retried delivery",
       event("evt_2", "checkout.session.async_payment_succeeded",
             {{"id", "cs_pack"}, {"payment_status", "paid"}}),
       1000, "", "", 0, true},
      {"a checkout opened elsewhere",
       event("evt_4", "checkout.session.completed",
             {{"id", "cs_other"}, {"payment_status", "paid"}}),
       1000, ""},
      {"a plan bought",
       event("evt_5", "checkout.session.completed", {{"id", "cs_plan"}, {"subscription", "sub_1"}}),
       1000, "active", "basic"},
      {"its first invoice",
       event(
           "evt_6", "invoice.paid",
           {{"id", "in_1"}, {"subscription", "sub_1"}, {"billing_reason", "subscription_create"}}),
       6000, "active", "basic"},
      {"an invoice of another reason",
       event("evt_7", "invoice.paid",
             {{"id", "in_2"}, {"subscription", "sub_1"}, {"billing_reason", "manual"}}),
       6000, "active", "basic"},
      {"an update naming no plan of ours, the period end in its item",
       event("evt_8", "customer.subscription.updated",
             {{"id", "sub_1"},
              {"customer", "cus_ada"},
              {"status", "past_due"},
              {"metadata", {{"plan", "gold"}}},
              {"items", {{"data", {{{"current_period_end", 1900000000}}}}}}}),
       6000, "past_due", "basic", 1900000000},
      {"another customer's subscription",
       event("evt_9", "customer.subscription.updated",
             {{"id", "sub_9"}, {"customer", "cus_bob"}, {"status", "active"}}),
       6000, "past_due", "basic", 1900000000},
      {"an event of a type not acted on", event("evt_10", "charge.refunded", {{"id", "ch_1"}}),
       6000, "past_due", "basic", 1900000000},
      {"expired",
       event("evt_11", "customer.subscription.updated",
             {{"id", "sub_1"}, {"status", "incomplete_expired"}}),
       6000, ""},
  };
  for (const Step& step : steps) {
    Answer answer = deliver(step.event);
    ASSERT_EQ(answer.status, 200) << step.name << ": " << answer.body;
    EXPECT_EQ(answer.json["duplicate"], step.duplicate) << step.name;
    Answer me = calls->call("GET", "/v1/me", ada);
    EXPECT_EQ(me.json["user"]["credits"], step.credits) << step.name;
    Json sub = calls->call("GET", "/v1/billing/subscription", ada).json;
    EXPECT_EQ(sub["status"], step.status) << step.name;
    if (!std::string(step.status).empty()) {
      EXPECT_EQ(sub["plan"], step.plan) << step.name;
      EXPECT_EQ(sub["periodEnd"], step.period_end == 0 ? Json(nullptr) : Json(step.period_end))
          << step.name;
    }
  }
}

TEST_P(Billing, PackCheckoutIsCreditedOnceBySignedWebhook) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  Answer checkout = ada.post("/v1/billing/checkout", {{"kind", "pack"}, {"id", "pack-1000"}});
  ASSERT_EQ(checkout.status, 200) << checkout.body;
  EXPECT_EQ(checkout.json["url"], "https://pay.example/cs_1");
  std::vector<SeenRequest> sent = stripe.seen("/v1/checkout/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(sent[0].form["mode"], "payment");
  EXPECT_EQ(sent[0].form["line_items[0][price_data][unit_amount]"], "500");
  EXPECT_EQ(sent[0].form["line_items[0][price_data][currency]"], "eur");
  EXPECT_EQ(sent[0].form["customer"], "cus_1");

  Json paid = event("evt_1", "checkout.session.completed",
                    {{"id", "cs_1"}, {"mode", "payment"}, {"payment_status", "paid"}});
  std::string body = paid.dump();
  int64_t now = std::time(nullptr);

  struct Case {
    const char* name;
    std::string body, signature;
    int status;
  };
  Json tampered = paid;
  tampered["data"]["object"]["id"] = "cs_other";
  const Case refused[] = {
      {"no signature", body, "", 400},
      {"wrong secret", body, sign_webhook(body, "whsec_other", now), 400},
      {"tampered body", tampered.dump(), sign_webhook(body, kWebhookSecret, now), 400},
      {"replayed later", body, sign_webhook(body, kWebhookSecret, now - 3600), 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Answer answer = client().send("POST", "/v1/billing/webhook", c.body, "application/json",
                                  {{"Stripe-Signature", c.signature}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(credits(ada), 200);
  }

  Answer first = deliver(paid);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(credits(ada), 1200);
  // The provider retries deliveries: the same event, and another event for the same payment.
  Answer again = deliver(paid);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["duplicate"], true);
  EXPECT_EQ(deliver(event("evt_2", "checkout.session.async_payment_succeeded",
                          {{"id", "cs_1"}, {"payment_status", "paid"}}))
                .status,
            200);
  EXPECT_EQ(credits(ada), 1200);
  Result<SqlResult> ledger =
      server->db().run("SELECT delta, reason FROM credit_changes ORDER BY id");
  ASSERT_TRUE(ledger.ok());
  ASSERT_EQ(ledger->rows.size(), 2u);
  EXPECT_EQ(ledger->rows[1].integer(0), 1000);
  EXPECT_EQ(ledger->rows[1].text(1), "pack");
}

TEST_P(Billing, SubscriptionLifecycle) {
  stripe.on("GET", "/v1/subscriptions/sub_1", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"id":"sub_1","items":{"data":[{"id":"si_1"}]}})"};
  });
  stripe.on("POST", "/v1/prices", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"id":"price_pro"})"};
  });
  stripe.on("POST", "/v1/subscriptions/sub_1", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"id":"sub_1"})"};
  });
  stripe.on("POST", "/v1/billing_portal/sessions", [](const SeenRequest& r) {
    return FakeAnswer{200,
                      Json({{"url", "https://portal.example/" + r.form.at("customer")}}).dump()};
  });
  start();
  ApiClient ada = signed_up("ada@example.com");
  ApiClient bo = signed_up("bo@example.com");

  Answer none = ada.get("/v1/billing/subscription");
  EXPECT_EQ(none.json["status"], "");
  EXPECT_EQ(ada.post("/v1/billing/portal", Json::object()).json["code"], "no_billing");

  Answer checkout = ada.post("/v1/billing/plan", {{"id", "basic"}});
  ASSERT_EQ(checkout.status, 200) << checkout.body;
  EXPECT_EQ(checkout.json["url"], "https://pay.example/cs_1");
  EXPECT_EQ(stripe.seen("/v1/checkout/sessions")[0].form["mode"], "subscription");
  std::string customer = stripe.seen("/v1/checkout/sessions")[0].form["customer"];

  // The first invoice may arrive before the checkout's own event.
  ASSERT_EQ(deliver(event("evt_i1", "invoice.paid",
                          {{"id", "in_1"},
                           {"customer", customer},
                           {"subscription", "sub_1"},
                           {"billing_reason", "subscription_create"}}))
                .status,
            200);
  EXPECT_EQ(credits(ada), 5200);
  ASSERT_EQ(deliver(event("evt_c1", "checkout.session.completed",
                          {{"id", "cs_1"}, {"mode", "subscription"}, {"subscription", "sub_1"}}))
                .status,
            200);
  ASSERT_EQ(deliver(event("evt_u1", "customer.subscription.updated",
                          {{"id", "sub_1"},
                           {"customer", customer},
                           {"status", "active"},
                           {"current_period_end", 1900000000},
                           {"cancel_at_period_end", false},
                           {"metadata", {{"plan", "basic"}}}}))
                .status,
            200);
  Answer sub = ada.get("/v1/billing/subscription");
  EXPECT_EQ(sub.json["plan"], "basic");
  EXPECT_EQ(sub.json["status"], "active");
  EXPECT_EQ(sub.json["periodEnd"], 1900000000);
  EXPECT_EQ(ada.get("/v1/me").json["user"]["plan"], "basic");
  // Another user's subscription is not theirs to see or cancel.
  EXPECT_EQ(bo.get("/v1/billing/subscription").json["status"], "");
  EXPECT_EQ(bo.post("/v1/billing/cancel", {{"resume", false}}).json["code"], "no_subscription");

  Answer upgrade = ada.post("/v1/billing/plan", {{"id", "pro"}});
  ASSERT_EQ(upgrade.status, 200) << upgrade.body;
  EXPECT_FALSE(upgrade.json.contains("url"));
  EXPECT_EQ(upgrade.header("x-credits"), "5200");  // nothing until the upgrade is paid
  SeenRequest changed = stripe.seen("/v1/subscriptions/sub_1").back();
  EXPECT_EQ(changed.form["items[0][id]"], "si_1");
  EXPECT_EQ(changed.form["items[0][price]"], "price_pro");
  EXPECT_EQ(changed.form["proration_behavior"], "always_invoice");
  EXPECT_EQ(ada.get("/v1/billing/subscription").json["plan"], "pro");
  EXPECT_EQ(ada.post("/v1/billing/plan", {{"id", "pro"}}).json["code"], "same_plan");
  auto upgrade_paid = [&](const char* event_id, const char* invoice_id, int64_t paid) {
    return deliver(event(event_id, "invoice.paid",
                         {{"id", invoice_id},
                          {"customer", customer},
                          {"subscription", "sub_1"},
                          {"amount_paid", paid},
                          {"billing_reason", "subscription_update"}}))
        .status;
  };
  // Half the period left: half the 10.00 between the plans paid, half the 7,000 credits.
  ASSERT_EQ(upgrade_paid("evt_up1", "in_up1", 500), 200);
  EXPECT_EQ(credits(ada), 5200 + 3500);
  // Down and back up within the period: the second upgrade's invoice brings nothing more.
  ASSERT_EQ(ada.post("/v1/billing/plan", {{"id", "basic"}}).status, 200);
  ASSERT_EQ(ada.post("/v1/billing/plan", {{"id", "pro"}}).status, 200);
  ASSERT_EQ(upgrade_paid("evt_up2", "in_up2", 1000), 200);
  EXPECT_EQ(credits(ada), 5200 + 3500);

  ASSERT_EQ(ada.post("/v1/billing/cancel", {{"resume", false}}).status, 200);
  EXPECT_EQ(stripe.seen("/v1/subscriptions/sub_1").back().form["cancel_at_period_end"], "true");
  EXPECT_EQ(ada.get("/v1/billing/subscription").json["cancelAtPeriodEnd"], true);
  ASSERT_EQ(ada.post("/v1/billing/cancel", {{"resume", true}}).status, 200);
  EXPECT_EQ(ada.get("/v1/billing/subscription").json["cancelAtPeriodEnd"], false);

  Answer portal = ada.post("/v1/billing/portal", Json::object());
  EXPECT_EQ(portal.json["url"], "https://portal.example/" + customer);

  // A renewal brings the plan's credits again; the end of the subscription removes it.
  ASSERT_EQ(deliver(event("evt_i2", "invoice.paid",
                          {{"id", "in_2"},
                           {"customer", customer},
                           {"parent", {{"subscription_details", {{"subscription", "sub_1"}}}}},
                           {"billing_reason", "subscription_cycle"}}))
                .status,
            200);
  EXPECT_EQ(credits(ada), 5200 + 3500 + 12000);
  ASSERT_EQ(deliver(event("evt_d1", "customer.subscription.deleted", {{"id", "sub_1"}})).status,
            200);
  EXPECT_EQ(ada.get("/v1/billing/subscription").json["status"], "");
  EXPECT_TRUE(ada.get("/v1/me").json["user"]["plan"].is_null());
}

TEST_P(Billing, RefusalsAndProviderFailures) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  EXPECT_EQ(ada.post("/v1/billing/checkout", {{"kind", "pack"}, {"id", "nope"}}).json["code"],
            "unknown_pack");
  EXPECT_EQ(ada.post("/v1/billing/checkout", {{"kind", "gift"}, {"id", "pack-1000"}}).json["code"],
            "bad_kind");
  EXPECT_EQ(ada.post("/v1/billing/plan", {{"id", "nope"}}).json["code"], "unknown_plan");
  EXPECT_EQ(client().post("/v1/billing/checkout", {{"kind", "pack"}, {"id", "pack-1000"}}).status,
            401);

  stripe.on("POST", "/v1/checkout/sessions", [](const SeenRequest&) {
    return FakeAnswer{402, R"({"error":{"message":"Your card was declined."}})"};
  });
  ::testing::internal::CaptureStderr();
  Answer failed = ada.post("/v1/billing/checkout", {{"kind", "pack"}, {"id", "pack-1000"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json["code"], "payment_error");
  EXPECT_NE(log.find("Your card was declined."), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(credits(ada), 200);
}

TEST_P(Billing, UnconfiguredProviderIsReported) {
  settings.stripe_secret_key.clear();
  settings.stripe_webhook_secret.clear();
  start();
  ApiClient ada = signed_up("ada@example.com");
  EXPECT_EQ(ada.post("/v1/billing/checkout", {{"kind", "pack"}, {"id", "pack-1000"}}).status, 503);
  EXPECT_EQ(deliver(event("evt_1", "invoice.paid", Json::object())).status, 503);
  EXPECT_TRUE(stripe.seen().empty());
}

}  // namespace
}  // namespace tolvy::server
