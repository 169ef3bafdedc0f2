// The administrators' routes: the service's status, the server's keys, the configuration that
// every user's page reads, and users' credits. The router lets only administrators in.
#include <cmath>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "server/body.h"
#include "server/log.h"
#include "server/model_provider.h"
#include "server/routes.h"
#include "server/services.h"
#include "server/usage.h"

#ifndef TOLVY_SERVER_VERSION
#define TOLVY_SERVER_VERSION "dev"
#endif

namespace tolvy::server {
namespace {

// Shared bots carry whole personas.
constexpr size_t kMaxConfigBody = 4 << 20;
constexpr size_t kMaxBots = 100;
constexpr size_t kMaxBotBytes = 256 * 1024;
constexpr size_t kMaxOffers = 50;
constexpr size_t kMaxFeatures = 30;
constexpr size_t kMaxKey = 4096;
// Far beyond any real balance, and safe from overflow when added to one.
constexpr int64_t kMaxCredits = 1'000'000'000'000;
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

const Text kNotObject{"The configuration must be a JSON object.",
                      "Stillingarnar verða að vera JSON-hlutur."};
const Text kBadNumber{"“{}” must be a number from {} to {}.",
                      "„{}“ verður að vera tala frá {} til {}."};
const Text kBadWhole{"“{}” must be a whole number from 0 to {}.",
                     "„{}“ verður að vera heil tala frá 0 til {}."};
const Text kBadCurrency{"“currency” must be a three-letter currency code, such as “eur”.",
                        "„currency“ verður að vera þriggja stafa gjaldmiðilskóði, t.d. „eur“."};
const Text kBadChoice{"“{}” must be one of: {}.", "„{}“ verður að vera eitt af: {}."};
const Text kBadText{"“{}” must be a text of at most {} characters.",
                    "„{}“ verður að vera texti, í mesta lagi {} stafir."};
const Text kBadName{"“{}” must be a text of 1 to {} characters.",
                    "„{}“ verður að vera texti, 1 til {} stafir."};
const Text kBadList{"“{}” must be a list of at most {} items.",
                    "„{}“ verður að vera listi, í mesta lagi {} atriði."};
const Text kBadObject{"“{}” must be an object.", "„{}“ verður að vera hlutur."};
const Text kBadBoolean{"“{}” must be true or false.", "„{}“ verður að vera satt eða ósatt."};
const Text kSameBotId{"“{}” has the same id as another bot.",
                      "„{}“ hefur sama auðkenni og annar botti."};
const Text kBigBot{"“{}” is larger than 256 KB.", "„{}“ er stærri en 256 KB."};

// The first problem of a configuration document, found before anything is saved: a document
// that the readers of the configuration cannot use would break every user's "v1/config".
class ConfigCheck {
 public:
  std::optional<Text> problem;

  // The field, or none when it is absent or null (every reader has a fallback for those).
  static const Json* at(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  }

  void text(const Json* value, const std::string& path, size_t max, bool required = false) {
    if (problem) return;
    if (!value) {
      if (required) problem = kBadName.format({path, std::to_string(max)});
      return;
    }
    bool fits = value->is_string() && count_chars(value->get_ref<const std::string&>()) <= max;
    if (fits && required) fits = !value->get_ref<const std::string&>().empty();
    if (!fits) problem = (required ? kBadName : kBadText).format({path, std::to_string(max)});
  }

  void choice(const Json* value, const std::string& path,
              std::initializer_list<std::string_view> allowed) {
    if (problem || !value) return;
    std::string listed;
    for (std::string_view option : allowed) {
      if (value->is_string() && value->get_ref<const std::string&>() == option) return;
      listed += (listed.empty() ? "" : ", ") + std::string(option);
    }
    problem = kBadChoice.format({path, listed});
  }

  void number(const Json* value, const std::string& path, double low, double high,
              const std::string& low_text, const std::string& high_text) {
    if (problem || !value) return;
    if (!value->is_number() || !(value->get<double>() >= low && value->get<double>() <= high)) {
      problem = kBadNumber.format({path, low_text, high_text});
    }
  }

  void whole(const Json* value, const std::string& path, int64_t max, bool required = false) {
    if (problem) return;
    bool fits = value && value->is_number();
    if (fits) {
      double number = value->get<double>();
      fits = std::trunc(number) == number && number >= 0 && number <= static_cast<double>(max);
    }
    if (!fits && (value || required)) problem = kBadWhole.format({path, std::to_string(max)});
  }

  void boolean(const Json* value, const std::string& path) {
    if (!problem && value && !value->is_boolean()) problem = kBadBoolean.format({path});
  }

  // The object, or none (with the problem set when it is there but not an object).
  const Json* object(const Json* value, const std::string& path) {
    if (problem || !value) return nullptr;
    if (!value->is_object()) {
      problem = kBadObject.format({path});
      return nullptr;
    }
    return value;
  }

  const Json* list(const Json* value, const std::string& path, size_t max) {
    if (problem || !value) return nullptr;
    if (!value->is_array() || value->size() > max) {
      problem = kBadList.format({path, std::to_string(max)});
      return nullptr;
    }
    return value;
  }

  void texts(const Json* value, const std::string& path) {
    if (const Json* items = list(value, path, kMaxFeatures)) {
      for (size_t i = 0; i < items->size(); ++i) text(&(*items)[i], item(path, i), 200);
    }
  }

  void currency(const Json* value) {
    if (problem || !value) return;
    bool fits = value->is_string() && value->get_ref<const std::string&>().size() == 3;
    for (char c : fits ? value->get<std::string>() : std::string()) {
      fits = fits && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    }
    if (!fits) problem = kBadCurrency;
  }

  void offers(const Json& doc, const std::string& key, bool plans) {
    const Json* items = list(at(doc, key), key, kMaxOffers);
    for (size_t i = 0; items && i < items->size() && !problem; ++i) {
      std::string path = item(key, i);
      const Json* offer = object(&(*items)[i], path);
      if (!offer) return;
      text(at(*offer, "id"), path + ".id", 100);
      text(at(*offer, "name"), path + ".name", 200);
      text(at(*offer, "nameIs"), path + ".nameIs", 200);
      whole(at(*offer, "credits"), path + ".credits", kMaxCredits, true);
      whole(at(*offer, "amount"), path + ".amount", kMaxCredits, true);
      if (plans) {
        texts(at(*offer, "features"), path + ".features");
        texts(at(*offer, "featuresIs"), path + ".featuresIs");
      }
    }
  }

  void bots(const Json& doc) {
    const Json* items = list(at(doc, "bots"), "bots", kMaxBots);
    std::set<std::string> ids;
    for (size_t i = 0; items && i < items->size() && !problem; ++i) {
      std::string path = item("bots", i);
      const Json* bot = object(&(*items)[i], path);
      if (!bot) return;
      text(at(*bot, "id"), path + ".id", 100, true);
      text(at(*bot, "name"), path + ".name", 200, true);
      if (problem) return;
      // The page keys its lists of bots by id.
      if (!ids.insert((*bot)["id"].get<std::string>()).second) problem = kSameBotId.format({path});
      if (!problem && bot->dump().size() > kMaxBotBytes) problem = kBigBot.format({path});
    }
  }

  void document(const Json& doc) {
    if (!doc.is_object()) {
      problem = kNotObject;
      return;
    }
    text(at(doc, "model"), "model", 100, true);
    if (const Json* levels = object(at(doc, "levels"), "levels")) {
      text(at(*levels, "balanced"), "levels.balanced", 100);
      text(at(*levels, "fast"), "levels.fast", 100);
    }
    if (const Json* defaults = object(at(doc, "defaults"), "defaults")) {
      choice(at(*defaults, "aiLevel"), "defaults.aiLevel", {"fast", "balanced", "best"});
      number(at(*defaults, "interval"), "defaults.interval", 0, 1e6, "0", "1000000");
      number(at(*defaults, "textDays"), "defaults.textDays", 0, 1e6, "0", "1000000");
    }
    boolean(at(doc, "registrationOpen"), "registrationOpen");
    choice(at(doc, "effort"), "effort", {"low", "medium", "high", "xhigh"});
    text(at(doc, "promptAddon"), "promptAddon", 20000);
    if (const Json* tts = object(at(doc, "tts"), "tts")) {
      choice(at(*tts, "provider"), "tts.provider", {"openai", "azure"});
    }
    if (const Json* stt = object(at(doc, "stt"), "stt")) {
      text(at(*stt, "prompt"), "stt.prompt", 2000);
    }
    text(at(doc, "announcement"), "announcement", 1000);
    number(at(doc, "markup"), "markup", 1, 3, "1", "3");
    whole(at(doc, "signupCredits"), "signupCredits", 1'000'000'000);
    if (const Json* rates = object(at(doc, "creditRates"), "creditRates")) {
      for (const auto& [key, value] : rates->items()) {
        number(&value, "creditRates." + key, 0, 1e9, "0", "1000000000");
      }
    }
    currency(at(doc, "currency"));
    offers(doc, "packs", false);
    offers(doc, "plans", true);
    bots(doc);
    object(at(doc, "terms"), "terms");
  }

 private:
  // Items are counted from 1 for the people who read the message.
  static std::string item(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index + 1) + "]";
  }
};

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
  ConfigCheck check;
  check.document(doc);
  if (check.problem) return Reply::error(400, "bad_config", *check.problem);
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
