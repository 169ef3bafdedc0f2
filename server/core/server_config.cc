#include "server/core/server_config.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace tolvy::server {
namespace {

Json default_terms() {
  return Json::parse(R"json({
  "version": "1",
  "en": {
    "title": "Tolvy terms of use",
    "sections": [
      ["The service", [
        "Tolvy is an assistant that runs on your computer and uses AI services through the Tolvy server. These terms apply whenever you use it.",
        "You need an account to use Tolvy. Keep your password to yourself; you are responsible for what is done with your account."
      ]],
      ["AI makes mistakes", [
        "Answers and actions come from AI models. They can be wrong, incomplete or out of date, and an action on your computer can have effects you did not intend.",
        "Check what matters before you rely on it. Brankel and Tolvy are not liable for what the AI says or does."
      ]],
      ["Your data", [
        "What Tolvy remembers of your screen stays on your computer unless you turn on sync. Requests to the AI are sent through the Tolvy server to carry them out and to count credits, and are not sold.",
        "You can delete your memory from the settings at any time."
      ]],
      ["Credits and payments", [
        "Questions and speech use credits. Credits you buy never expire. Subscriptions renew every month until you cancel them; a cancelled subscription runs to the end of the period that you paid for.",
        "Payments are handled by Stripe."
      ]],
      ["Changes", [
        "We may change these terms. When we do, Tolvy asks you to accept the new terms before you go on."
      ]]
    ]
  },
  "is": {
    "title": "Notkunarskilmálar Tolvy",
    "sections": [
      ["Þjónustan", [
        "Tolvy er aðstoðarmaður sem keyrir á tölvunni þinni og notar gervigreindarþjónustur í gegnum Tolvy-þjóninn. Þessir skilmálar gilda alltaf þegar þú notar hana.",
        "Þú þarft aðgang til að nota Tolvy. Haltu lykilorðinu fyrir þig; þú berð ábyrgð á því sem gert er með aðganginum þínum."
      ]],
      ["Gervigreind gerir mistök", [
        "Svör og aðgerðir koma frá gervigreindarlíkönum. Þau geta verið röng, ófullkomin eða úrelt, og aðgerð á tölvunni getur haft áhrif sem þú ætlaðir ekki.",
        "Athugaðu það sem skiptir máli áður en þú treystir á það. Brankel og Tolvy bera ekki ábyrgð á því sem gervigreindin segir eða gerir."
      ]],
      ["Gögnin þín", [
        "Það sem Tolvy man af skjánum þínum verður eftir á tölvunni nema þú kveikir á samstillingu. Beiðnir til gervigreindarinnar fara í gegnum Tolvy-þjóninn til að framkvæma þær og telja einingar, og eru ekki seldar.",
        "Þú getur eytt minninu í stillingunum hvenær sem er."
      ]],
      ["Einingar og greiðslur", [
        "Spurningar og tal nota einingar. Keyptar einingar renna aldrei út. Áskriftir endurnýjast mánaðarlega þar til þú segir þeim upp; áskrift sem sagt er upp gildir út tímabilið sem greitt var fyrir.",
        "Stripe sér um greiðslur."
      ]],
      ["Breytingar", [
        "Við getum breytt þessum skilmálum. Þá biður Tolvy þig að samþykkja nýju skilmálana áður en þú heldur áfram."
      ]]
    ]
  }
})json");
}

bool is_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

std::string text_or(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(key);
  return found != object.end() && is_text(*found) ? found->get<std::string>() : fallback;
}

int64_t integer_or(const Json& object, std::string_view key, int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return fallback;
  return found->is_number_integer() ? found->get<int64_t>()
                                    : static_cast<int64_t>(found->get<double>());
}

// An offer's id: its own, else its kind and place ("plan-2") so that unnamed items stay
// addressable.
std::string offer_id(const Json& item, std::string_view key, size_t index) {
  std::string kind = key == "plans" ? "plan" : "pack";
  return text_or(item, "id", kind + "-" + std::to_string(index + 1));
}

std::string offer_name(const Json& item, Lang lang) {
  std::string english = text_or(item, "name", "");
  return lang == Lang::kIs ? text_or(item, "nameIs", english) : english;
}

Json offer_features(const Json& item, Lang lang) {
  Json features = item.value("features", Json::array());
  if (lang == Lang::kIs) {
    Json icelandic = item.value("featuresIs", Json::array());
    if (icelandic.is_array() && !icelandic.empty()) features = icelandic;
  }
  Json out = Json::array();
  if (features.is_array()) {
    for (const Json& feature : features) {
      if (feature.is_string()) out.push_back(feature);
    }
  }
  return out;
}

}  // namespace

Json ServerConfig::defaults() {
  // Built once: every request that reads the configuration starts from it until one is saved.
  static const Json kDefaults = [] {
    Json config = Json::object();
    config["model"] = "claude-opus-5";
    config["levels"] = {{"balanced", "claude-sonnet-5"}, {"fast", "claude-haiku-4-5"}};
    config["defaults"] = {{"aiLevel", "best"}};
    config["registrationOpen"] = true;
    config["effort"] = "medium";
    config["promptAddon"] = "";
    config["tts"] = {{"provider", "openai"}};
    config["stt"] = {{"prompt", ""}};
    config["announcement"] = "";
    config["markup"] = 1.5;
    config["signupCredits"] = 200;
    // Credits at the provider's own price, before the markup: per million tokens of the best
    // level, per thousand characters spoken, per minute heard.
    config["creditRates"] = {{"inputPerMillion", 1000},
                             {"outputPerMillion", 5000},
                             {"ttsPer1000Chars", 2},
                             {"sttPerMinute", 2},
                             {"usdPerCredit", 0.005}};
    config["currency"] = "eur";
    config["packs"] = Json::parse(R"json([
    {"id": "pack-1000", "name": "1,000 credits", "nameIs": "1.000 einingar", "credits": 1000, "amount": 500},
    {"id": "pack-3000", "name": "3,000 credits", "nameIs": "3.000 einingar", "credits": 3000, "amount": 1200},
    {"id": "pack-10000", "name": "10,000 credits", "nameIs": "10.000 einingar", "credits": 10000, "amount": 3500}
  ])json");
    config["plans"] = Json::parse(R"json([
    {"id": "basic", "name": "Basic", "nameIs": "Grunnur", "credits": 5000, "amount": 990,
     "features": ["Questions and memory", "Voice", "Guidance", "5,000 credits"],
     "featuresIs": ["Spurningar og minni", "Rödd", "Leiðsögn", "5.000 einingar"]},
    {"id": "pro", "name": "Pro", "nameIs": "Pro", "credits": 12000, "amount": 1990,
     "features": ["Everything in Basic", "Full computer control", "Scheduled bots", "API and MCP connections"],
     "featuresIs": ["Allt í Grunni", "Full stjórn á tölvunni", "Tímasettir bottar", "API- og MCP-tengingar"]}
  ])json");
    config["bots"] = Json::array();
    config["terms"] = default_terms();
    return config;
  }();
  return kDefaults;
}

bool ServerConfig::registration_open() const {
  auto found = doc_->find("registrationOpen");
  return found == doc_->end() || !found->is_boolean() || found->get<bool>();
}

int64_t ServerConfig::signup_credits() const {
  return std::max<int64_t>(0, integer_or(*doc_, "signupCredits", 0));
}

std::string ServerConfig::currency() const {
  std::string code = text_or(*doc_, "currency", "");
  std::string lower;
  for (char c : code) {
    if (c == ' ' || c == '\t') continue;
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lower.size() != 3) return "eur";
  for (char c : lower) {
    if (c < 'a' || c > 'z') return "eur";
  }
  return lower;
}

std::optional<Offer> ServerConfig::find(std::string_view key, std::string_view id,
                                        Lang lang) const {
  auto list = doc_->find(key);
  if (list == doc_->end() || !list->is_array()) return std::nullopt;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    if (!item.is_object() || offer_id(item, key, i) != id) continue;
    return Offer{std::string(id), offer_name(item, lang), integer_or(item, "credits", 0),
                 integer_or(item, "amount", 0)};
  }
  return std::nullopt;
}

std::optional<Offer> ServerConfig::plan(std::string_view id, Lang lang) const {
  return find("plans", id, lang);
}

std::optional<Offer> ServerConfig::pack(std::string_view id, Lang lang) const {
  return find("packs", id, lang);
}

std::string ServerConfig::terms_version() const {
  auto terms = doc_->find("terms");
  if (terms == doc_->end() || !terms->is_object()) return "";
  const Json& version = (*terms).value("version", Json());
  if (version.is_number()) return version.dump();
  return version.is_string() ? version.get<std::string>() : "";
}

Json ServerConfig::terms_document(Lang lang) const {
  Json terms = doc_->value("terms", Json::object());
  if (!terms.is_object()) terms = Json::object();
  Json text = terms.value(std::string(lang_code(lang)), Json());
  if (!text.is_object()) text = terms.value("en", Json::object());
  Json out = Json::object();
  out["version"] = terms_version();
  if (text.contains("title") && text["title"].is_string()) out["title"] = text["title"];
  Json sections = Json::array();
  Json stored = text.value("sections", Json::array());
  for (const Json& section : stored.is_array() ? stored : Json::array()) {
    if (!section.is_array() || section.size() != 2 || !section[0].is_string()) continue;
    Json paragraphs = Json::array();
    if (section[1].is_array()) {
      for (const Json& paragraph : section[1]) {
        if (paragraph.is_string()) paragraphs.push_back(paragraph);
      }
    }
    sections.push_back(Json::array({section[0], paragraphs}));
  }
  out["sections"] = sections;
  return out;
}

Json ServerConfig::offers(std::string_view key, Lang lang) const {
  Json out = Json::array();
  auto list = doc_->find(key);
  if (list == doc_->end() || !list->is_array()) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    if (!item.is_object()) continue;
    Json offer = Json::object();
    offer["id"] = offer_id(item, key, i);
    offer["name"] = offer_name(item, lang);
    offer["amount"] = integer_or(item, "amount", 0);
    offer["credits"] = integer_or(item, "credits", 0);
    offer["features"] = offer_features(item, lang);
    out.push_back(offer);
  }
  return out;
}

Json ServerConfig::page_view(Lang lang, const Json& latest) const {
  Json out = Json::object();
  out["packs"] = offers("packs", lang);
  out["plans"] = offers("plans", lang);
  out["currency"] = currency();
  out["announcement"] = text_or(*doc_, "announcement", "");
  auto levels = doc_->find("levels");
  if (levels != doc_->end() && levels->is_object()) {
    out["levels"] = Json::array();
    for (const ModelLevel& level : this->levels()) {
      out["levels"].push_back(
          {{"id", level.id}, {"model", level.model}, {"relative", level.relative}});
    }
  }
  Json defaults = Json::object();
  Json stored = doc_->value("defaults", Json::object());
  if (stored.is_object()) {
    for (const char* key : {"aiLevel", "interval", "textDays"}) {
      if (stored.contains(key)) defaults[key] = stored[key];
    }
  }
  out["defaults"] = defaults;
  out["latest"] = latest;
  Json bots = doc_->value("bots", Json::array());
  out["bots"] = bots.is_array() ? bots : Json::array();
  out["termsVersion"] = terms_version();
  return out;
}

std::vector<ModelLevel> ServerConfig::levels() const {
  std::string best = text_or(*doc_, "model", "");
  Json named = doc_->value("levels", Json::object());
  return {{"fast", text_or(named, "fast", best), 0.2},
          {"balanced", text_or(named, "balanced", best), 0.4},
          {"best", best, 1}};
}

std::optional<ModelLevel> ServerConfig::model_level(std::string_view id) const {
  if (id.empty()) {
    Json defaults = doc_->value("defaults", Json::object());
    id = "best";
    if (defaults.is_object() && is_text(defaults.value("aiLevel", Json()))) {
      std::string chosen = defaults["aiLevel"].get<std::string>();
      for (const ModelLevel& level : levels()) {
        if (level.id == chosen) return level;
      }
    }
  }
  for (const ModelLevel& level : levels()) {
    if (level.id == id) return level;
  }
  return std::nullopt;
}

double ServerConfig::rate(std::string_view key) const {
  Json rates = doc_->value("creditRates", Json::object());
  if (!rates.is_object()) rates = Json::object();
  static const Json kDefaults = defaults()["creditRates"];
  const Json& value = rates.value(std::string(key), kDefaults.value(std::string(key), Json(0)));
  return value.is_number() && value.get<double>() >= 0 ? value.get<double>() : 0;
}

namespace {

double markup_of(const Json& doc) {
  const Json& markup = doc.value("markup", Json(1));
  return markup.is_number() && markup.get<double>() > 0 ? markup.get<double>() : 1;
}

int64_t whole_credits(double credits) {
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(credits - 1e-9)));
}

}  // namespace

double ServerConfig::model_cost(const ModelLevel& level, const TokenUsage& usage) const {
  // Cache writes cost a quarter more than plain input, cache reads a tenth of it.
  double input = static_cast<double>(usage.input) + 1.25 * static_cast<double>(usage.cache_write) +
                 0.1 * static_cast<double>(usage.cache_read);
  double cost = input * rate("inputPerMillion") +
                static_cast<double>(usage.output) * rate("outputPerMillion");
  return cost / 1e6 * level.relative;
}

int64_t ServerConfig::model_credits(const ModelLevel& level, const TokenUsage& usage) const {
  double cost = model_cost(level, usage);
  if (cost <= 0) return 0;
  return whole_credits(cost * markup_of(*doc_));
}

double ServerConfig::speech_cost(int64_t tts_characters, double stt_seconds) const {
  return static_cast<double>(tts_characters) / 1000 * rate("ttsPer1000Chars") +
         stt_seconds / 60 * rate("sttPerMinute");
}

int64_t ServerConfig::speech_credits(int64_t tts_characters, double stt_seconds) const {
  return whole_credits(speech_cost(tts_characters, stt_seconds) * markup_of(*doc_));
}

Result<ServerConfig> ConfigStore::load(std::optional<int64_t> known) {
  static const auto kDefaults = std::make_shared<const Json>(ServerConfig::defaults());
  if (known == -1) {
    forget();
    return ServerConfig(kDefaults);
  }
  if (known) {
    // Every signed-in request passes here: readers share the lock.
    std::shared_lock lock(mutex_);
    if (last_parsed_ && last_version_ == *known) return ServerConfig(last_parsed_);
  }
  Result<SqlResult> stored =
      db_.run("SELECT value, version FROM server_config WHERE key = 'server'");
  if (!stored) return stored.failure();
  if (stored->rows.empty()) {
    forget();
    return ServerConfig(kDefaults);
  }
  std::string text = stored->rows.front().text(0);
  int64_t version = stored->rows.front().integer(1);
  {
    std::unique_lock lock(mutex_);
    if (last_parsed_ && text == last_text_) {
      last_version_ = version;
      return ServerConfig(last_parsed_);
    }
  }
  // Administrators save the whole document, so a key left out was left out on purpose; only the
  // terms, which they do not edit there, fall back to the built-in text.
  Json document = parse_json_text(text);
  if (!document.is_object()) return fail(std::string("the stored configuration is not an object"));
  if (!document.contains("terms")) document["terms"] = ServerConfig::defaults()["terms"];
  auto parsed = std::make_shared<const Json>(std::move(document));
  std::unique_lock lock(mutex_);
  last_text_ = std::move(text);
  last_version_ = version;
  last_parsed_ = parsed;
  return ServerConfig(std::move(parsed));
}

void ConfigStore::forget() {
  {
    std::shared_lock lock(mutex_);
    if (!last_parsed_) return;
  }
  std::unique_lock lock(mutex_);
  last_parsed_.reset();
  last_text_.clear();
  last_version_ = -1;
}

Result<int64_t> ConfigStore::version() {
  Result<SqlResult> stored = db_.run("SELECT version FROM server_config WHERE key = 'server'");
  if (!stored) return stored.failure();
  return stored->rows.empty() ? 0 : stored->rows.front().integer(0);
}

Result<bool> ConfigStore::save(const Json& document, int64_t now, std::optional<int64_t> read_at) {
  // One statement, so that of two saves against one version only the first is stored.
  Result<SqlResult> saved = db_.run(
      "INSERT INTO server_config (key, value, updated_at, version) VALUES ('server', $1, $2, 1) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, "
      "version = server_config.version + 1 WHERE $3 < 0 OR server_config.version = $3",
      {dump_json(document), now, read_at.value_or(-1)});
  if (!saved) return saved.failure();
  if (saved->changes > 0) return true;
  return false;
}

Result<std::optional<Json>> read_release(const std::filesystem::path& file) {
  if (file.empty()) return std::optional<Json>();
  std::ifstream in(file);
  if (!in) {
    if (!std::filesystem::exists(file)) return std::optional<Json>();
    return fail(file.string() + ": cannot be read");
  }
  std::stringstream text;
  text << in.rdbuf();
  Json manifest = parse_json_text(text.str());
  if (!manifest.is_object() || !manifest.contains("version")) {
    return fail(file.string() + ": not a release manifest (a JSON object with a version)");
  }
  return std::optional<Json>(std::move(manifest));
}

}  // namespace tolvy::server
