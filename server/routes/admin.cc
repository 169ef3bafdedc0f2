// The administrators' routes: the service's status, the server's keys, the configuration that
// every user's page reads (checked by config_problem before it is saved), and users' credits.
// The router lets only administrators in.
#include "base/text.h"
#include "base/utf8.h"
#include "server/core/log.h"
#include "server/core/usage.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/upstream/model_provider.h"

#ifndef TOLVY_SERVER_VERSION
#define TOLVY_SERVER_VERSION "dev"
#endif

namespace tolvy::server {
namespace {

// Shared bots carry whole personas.
constexpr size_t kMaxConfigBody = 4 << 20;
constexpr size_t kMaxKey = 4096;
constexpr int64_t kShownErrors = 50;
constexpr int64_t kDay = 24 * 3600;

const Text kBadKey{
    "The key “{}” must be a text of 1 to 4,096 characters without line breaks or control "
    "characters.",
    "Lykillinn „{}“ verður að vera texti, 1 til 4.096 stafir, án línuskila og stýritákna."};
const Text kNoUser{"This user doesn't exist.", "Þessi notandi er ekki til."};
const Text kBadCredits{"Credits must be a whole number from {} to {}.",
                       "Einingar verða að vera heil tala frá {} til {}."};
const Text kBelowZero{"That would take the balance below 0 (it is {}).",
                      "Þá færi inneignin undir 0 (hún er {})."};
const Text kBadReason{"The reason must be a short text.", "Ástæðan verður að vera stuttur texti."};

Reply status(Call& call) {
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  int64_t now = s.now();
  Result<UserCounts> counts = s.admin.user_counts(now - kDay);
  if (!counts) return Reply::internal("status users: " + counts.error());
  Result<Json> day = usage_since(s.db, now - kDay);
  Result<Json> month = day ? usage_since(s.db, now - 30 * kDay) : day;
  if (!month) return Reply::internal("status usage: " + month.error());
  Result<Json> errors = recent_service_errors(s.db, kShownErrors);
  if (!errors) return Reply::internal("status errors: " + errors.error());

  Json keys = Json::object();
  for (std::string_view id : Secrets::ids()) keys[std::string(id)] = !s.secrets.value(id).empty();
  return Reply::json(
      {{"server",
        {{"version", TOLVY_SERVER_VERSION}, {"model", json_text(config->document(), "model")}}},
       {"users",
        {{"total", counts->total},
         {"active24h", counts->active},
         {"subscribers", counts->subscribers}}},
       {"usage24h", *day},
       {"usage30d", *month},
       {"creditsOutstanding", counts->credits_outstanding},
       {"keys", std::move(keys)},
       {"serviceErrors", std::move(*errors)}});
}

Json shown_keys(Services& s) {
  Json out = Json::object();
  for (const auto& [id, text] : s.secrets.shown()) out[id] = text;
  return out;
}

Reply secrets(Call& call) { return Reply::json(shown_keys(call.services)); }

bool has_control_character(std::string_view text) {
  for (char32_t c : to_utf32(text)) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

Reply set_secrets(Call& call) {
  Body body(call, {"anthropic", "openai", "azure", "stripe", "stripeWebhook", "googleClientId",
                   "googleClientSecret"});
  std::map<std::string, std::string> keys;
  for (std::string_view id : Secrets::ids()) {
    std::optional<std::string> sent = body.optional_text(id);
    if (!body.ok()) return body.reply();
    if (!sent) continue;
    // Pasted keys often bring a line break or blanks with them.
    std::string key(trim_white_space(*sent));
    if (key.empty() || count_chars(key) > kMaxKey || has_control_character(key)) {
      return Reply::error(400, "bad_key", kBadKey.format({id}));
    }
    keys[std::string(id)] = std::move(key);
  }
  Services& s = call.services;
  if (Result<void> stored = s.secrets.store(keys, s.now()); !stored) {
    return Reply::internal("keys: " + stored.error());
  }
  if (!keys.empty()) {
    std::string names;
    for (const auto& [id, unused] : keys) names += " " + id;
    log_line("keys set by administrator " + std::to_string(call.me().id) + ":" + names);
  }
  return Reply::json(shown_keys(s));
}

Reply google(Call& call) {
  return Reply::json({{"redirectUri", google_redirect_uri(call.services.settings)}});
}

// The configuration's version travels inside the document the console keeps and sends back
// whole, so that a save is made against the version it was read at.
constexpr const char* kVersionField = "configVersion";

const Text kConfigConflict{
    "Another administrator saved the configuration after you opened it. Open the console again "
    "to see their changes, then make yours.",
    "Annar stjórnandi vistaði stillingarnar eftir að þú opnaðir þær. Opnaðu stjórnborðið aftur "
    "til að sjá breytingar hans og gerðu svo þínar."};

Reply config(Call& call) {
  Result<int64_t> version = call.services.config.version();
  if (!version) return Reply::internal("config version: " + version.error());
  Result<ServerConfig> config = call.services.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  Json document = config->document();
  document[kVersionField] = *version;
  return Reply::json(std::move(document));
}

Reply set_config(Call& call) {
  const std::string& text = call.request.body;
  bool too_deep = false;
  Json doc = parse_json_text(text, &too_deep);
  if (too_deep) return too_deep_reply();
  if (doc.is_discarded() || !is_valid_utf8(text)) {
    return Reply::error(400, "bad_json", texts::kBadJson);
  }
  std::optional<int64_t> read_at;
  if (doc.is_object() && doc.contains(kVersionField)) {
    const Json& version = doc[kVersionField];
    if (!version.is_number_integer() || version.get<int64_t>() < 0) {
      return Reply::error(400, "bad_config",
                          Text{"configVersion must be the version the configuration was read at.",
                               "configVersion verður að vera útgáfan sem stillingarnar voru "
                               "lesnar í."});
    }
    read_at = version.get<int64_t>();
    doc.erase(kVersionField);
  }
  if (std::optional<Text> problem = config_problem(doc)) {
    return Reply::error(400, "bad_config", *problem);
  }
  Services& s = call.services;
  Result<bool> saved = s.config.save(doc, s.now(), read_at);
  if (!saved) return Reply::internal("config save: " + saved.error());
  if (!*saved) return Reply::error(409, "config_conflict", kConfigConflict);
  log_line("configuration saved by administrator " + std::to_string(call.me().id));
  return config(call);
}

Reply users(Call& call) {
  Result<std::vector<UserListing>> users = call.services.admin.users();
  if (!users) return Reply::internal("users: " + users.error());
  Json out = Json::array();
  for (const UserListing& user : *users) {
    out.push_back({{"id", user.id},
                   {"email", user.email},
                   {"credits", user.credits},
                   {"unlimited", user.unlimited},
                   {"plan", user.plan.empty() ? Json(nullptr) : Json(user.plan)}});
  }
  return Reply::json(std::move(out));
}

// Sets the balance (`add` false) or adds to it.
Reply change_credits(Call& call, bool add) {
  Body body(call, {"credits", "reason"});
  int64_t credits = body.integer("credits");
  std::string reason = body.optional_text("reason").value_or("manual");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return Reply::error(404, "user_not_found", kNoUser);
  int64_t low = add ? -kMaxCredits : 0;
  if (credits < low || credits > kMaxCredits) {
    return Reply::error(400, "bad_credits",
                        kBadCredits.format({std::to_string(low), std::to_string(kMaxCredits)}));
  }
  if (reason.empty() || count_chars(reason) > 40 || has_control_character(reason)) {
    return Reply::error(400, "bad_reason", kBadReason);
  }
  Services& s = call.services;
  Result<CreditsChange> change = s.admin.change_credits(
      *id, credits, add, reason + " by administrator " + std::to_string(call.me().id), s.now());
  if (!change) return Reply::internal("credits: " + change.error());
  switch (change->outcome) {
    case CreditsChange::Outcome::kNoUser:
      return Reply::error(404, "user_not_found", kNoUser);
    case CreditsChange::Outcome::kBelowZero:
      return Reply::error(400, "below_zero", kBelowZero.format({std::to_string(change->balance)}));
    case CreditsChange::Outcome::kChanged:
      break;
  }
  if (*id == call.me().id) call.set_credits(change->balance);
  return Reply::json(Json::object());
}

Reply set_credits(Call& call) { return change_credits(call, false); }
Reply add_credits(Call& call) { return change_credits(call, true); }

}  // namespace

void add_admin_routes(Router& router) {
  router.add({"GET", "/v1/admin/status", Access::kAdmin, status});
  router.add({"GET", "/v1/admin/secrets", Access::kAdmin, secrets});
  router.add({"PUT", "/v1/admin/secrets", Access::kAdmin, set_secrets});
  router.add({"GET", "/v1/admin/google", Access::kAdmin, google});
  router.add({"GET", "/v1/admin/config", Access::kAdmin, config});
  router.add({"PUT", "/v1/admin/config", Access::kAdmin, set_config, kMaxConfigBody});
  router.add({"GET", "/v1/admin/users", Access::kAdmin, users});
  router.add({"PUT", "/v1/admin/users/{id}/credits", Access::kAdmin, set_credits});
  router.add({"POST", "/v1/admin/users/{id}/credits", Access::kAdmin, add_credits});
}

}  // namespace tolvy::server
