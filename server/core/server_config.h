// The product's configuration that every user's page reads: prices, plans, packs, AI levels,
// the announcement, the terms of use and the bots every user gets. One JSON document in the
// database (administrators change it), or the built-in defaults until one is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/core/texts.h"
#include "server/storage/database.h"

namespace tolvy::server {

// A plan or a credit pack.
struct Offer {
  std::string id;
  std::string name;  // in the language asked for
  int64_t credits = 0;
  int64_t amount = 0;  // minor units of the currency
};

// An AI power level: the model its requests use and its cost relative to full price.
struct ModelLevel {
  std::string id;
  std::string model;
  double relative = 1;
};

// The tokens a model call used, as the provider reports them.
struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_read = 0;
};

// A read-only view of one document; copies share it, so a request that reads the configuration
// costs no copy of it.
class ServerConfig {
 public:
  explicit ServerConfig(Json document) : doc_(std::make_shared<const Json>(std::move(document))) {}
  explicit ServerConfig(std::shared_ptr<const Json> document) : doc_(std::move(document)) {}
  static Json defaults();

  const Json& document() const { return *doc_; }
  bool registration_open() const;
  int64_t signup_credits() const;
  // Three lower-case letters; "eur" when the stored code is not that.
  std::string currency() const;

  std::optional<Offer> plan(std::string_view id, Lang lang) const;
  std::optional<Offer> pack(std::string_view id, Lang lang) const;

  std::string terms_version() const;
  // {version, title, sections: [[heading, [paragraph, ...]], ...]} in the language.
  Json terms_document(Lang lang) const;

  // The level of that id, or the default level for an empty id; none for an id not offered.
  std::optional<ModelLevel> model_level(std::string_view id) const;
  // What a call costs the user, from its usage, the level's share and the markup; at least 1
  // for a call that used anything.
  int64_t model_credits(const ModelLevel& level, const TokenUsage& usage) const;
  // What speech costs: by characters spoken, by seconds heard; at least 1.
  int64_t speech_credits(int64_t tts_characters, double stt_seconds) const;
  // What the provider charged for a call, in credits at its own price (before the markup).
  double model_cost(const ModelLevel& level, const TokenUsage& usage) const;
  double speech_cost(int64_t tts_characters, double stt_seconds) const;
  // The dollars one credit stands for at the provider's price.
  double usd_per_credit() const { return rate("usdPerCredit"); }

  // The answer of "v1/config"; `latest` is the release's {version, notes} or null.
  Json page_view(Lang lang, const Json& latest) const;

 private:
  Json offers(std::string_view key, Lang lang) const;
  std::vector<ModelLevel> levels() const;
  double rate(std::string_view key) const;
  std::optional<Offer> find(std::string_view key, std::string_view id, Lang lang) const;
  std::shared_ptr<const Json> doc_;
};

// The most credits an offer or an administrator's change may name: far beyond any real balance,
// and safe from overflow when added to one.
inline constexpr int64_t kMaxCredits = 1'000'000'000'000;

// The first problem of a document an administrator would save, found before anything is saved:
// a document that the readers of the configuration cannot use would break every user's
// "v1/config". None when the document is fit to save (config_check.cc).
std::optional<Text> config_problem(const Json& document);

class ConfigStore {
 public:
  explicit ConfigStore(Database& db) : db_(db) {}
  // The stored document, or the defaults when none is stored. The database stays the one truth
  // (another server on it may have saved): each load reads the stored text, and parses it only
  // when it differs from the text of the last load. With `known`, the stored version as read in
  // the same trip as the request's session (-1: none stored), the last load's document serves
  // without reading when it is of that version; every save makes a new one. Thread: any.
  Result<ServerConfig> load(std::optional<int64_t> known = std::nullopt);
  // The stored document's version: 0 before the first save, one more with each.
  Result<int64_t> version();
  // Replaces the stored document, when `read_at` is its version still (or not given); false when
  // another save came first.
  Result<bool> save(const Json& document, int64_t now,
                    std::optional<int64_t> read_at = std::nullopt);

 private:
  // The stored document is gone: the next save numbers its versions from 1 again, so the last
  // document's version says nothing more.
  void forget();

  Database& db_;
  std::shared_mutex mutex_;
  std::string last_text_;                    // guarded by mutex_
  int64_t last_version_ = -1;                // guarded by mutex_
  std::shared_ptr<const Json> last_parsed_;  // guarded by mutex_
};

// The release manifest in `file`, or none when no file is set or it does not exist. A file that
// is not a JSON object with a version is an error.
Result<std::optional<Json>> read_release(const std::filesystem::path& file);

}  // namespace tolvy::server
