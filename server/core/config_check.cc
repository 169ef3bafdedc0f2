// The check of a configuration document before it is saved; see config_problem.
#include <cmath>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "server/core/server_config.h"

namespace tolvy::server {
namespace {

constexpr size_t kMaxBots = 100;
// Shared bots carry whole personas.
constexpr size_t kMaxBotBytes = 256 * 1024;
constexpr size_t kMaxOffers = 50;
constexpr size_t kMaxFeatures = 30;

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

// Walks a document field by field and keeps the first problem.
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

}  // namespace

std::optional<Text> config_problem(const Json& document) {
  ConfigCheck check;
  check.document(document);
  return check.problem;
}

}  // namespace tolvy::server
