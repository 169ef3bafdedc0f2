// The model proxy: the page's model requests go to the provider's messages API with the model of
// the requested level, and each call is paid for in credits from the usage the provider reports.
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "server/core/log.h"
#include "server/http/body.h"
#include "server/routes/metering.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/upstream/model_provider.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {
namespace {

// Every failure the user should read carries this code: the chat shows its text as it stands.
constexpr const char* kServiceError = "service_error";
// A reply that pauses for the provider's own long-running tools is continued this many times.
constexpr int kMaxContinuations = 4;
// Whole histories with images and PDFs.
constexpr size_t kMaxModelBody = 32 << 20;

const Text kNotSetUp{"The model isn't set up on this server yet.",
                     "Líkanið hefur ekki verið sett upp á þessum þjóni enn."};
const Text kUnknownLevel{"The AI power “{}” isn't offered on this server.",
                         "Aflið „{}“ er ekki í boði á þessum þjóni."};
const Text kRefused{"The model service refused the request: {}",
                    "Líkanaþjónustan hafnaði beiðninni: {}"};
const Text kBusy{"The model service is busy: {} Try again in a moment.",
                 "Líkanaþjónustan er upptekin: {} Reyndu aftur eftir smá stund."};
const Text kNoAnswer{"The model service didn't answer. Try again in a moment.",
                     "Líkanaþjónustan svaraði ekki. Reyndu aftur eftir smá stund."};

const Text kStopped{"The answer was stopped.", "Hætt var við svarið."};

// The page names a call it may stop in this header; the stop names it again.
constexpr const char* kCallHeader = "x-tolvy-call";

bool valid_call_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The model calls under way that their page may stop, by account and the page's id for the
// call. A stop may arrive before its call: it is kept a minute, so the call ends as it starts.
class StoppableCalls {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // `flag` is the call's own, which its client's hang-up sets too.
  void begin(int64_t user, const std::string& id, const Flag& flag) {
    std::lock_guard lock(mutex_);
    Entry& entry = calls_[{user, id}];
    if (entry.flag && entry.flag->load()) flag->store(true);
    entry.flag = flag;
    entry.running = true;
  }

  void end(int64_t user, const std::string& id) {
    std::lock_guard lock(mutex_);
    calls_.erase({user, id});
  }

  void stop(int64_t user, const std::string& id) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    // Early stops whose call never came are forgotten; the map stays small.
    for (auto at = calls_.begin(); at != calls_.end();) {
      at = !at->second.running && now - at->second.stopped > std::chrono::minutes(1)
               ? calls_.erase(at)
               : std::next(at);
    }
    auto found = calls_.find({user, id});
    if (found == calls_.end()) {
      if (calls_.size() >= kMostKept) return;
      found = calls_.emplace(std::pair{user, id}, Entry{}).first;
      found->second.flag = std::make_shared<std::atomic<bool>>(false);
    }
    found->second.stopped = now;
    found->second.flag->store(true);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMostKept = 100000;
  struct Entry {
    Flag flag;
    bool running = false;
    Clock::time_point stopped;
  };
  std::mutex mutex_;
  std::map<std::pair<int64_t, std::string>, Entry> calls_;
};

// One for the process: the ids are the pages' random ones, under each account's own id.
StoppableCalls& stoppable_calls() {
  static StoppableCalls calls;
  return calls;
}

// Holds a call's place among the stoppable ones for as long as it runs. Stopped by its page's
// stop on this server, or by its client's hang-up (the page cancels its request as it stops;
// behind a proxy that reaches whichever server runs the call).
class StoppableCall {
 public:
  StoppableCall(int64_t user, std::string id, StoppableCalls::Flag flag)
      : user_(user), id_(std::move(id)), flag_(std::move(flag)), named_(valid_call_id(id_)) {
    if (named_) stoppable_calls().begin(user_, id_, flag_);
  }
  ~StoppableCall() {
    if (named_) stoppable_calls().end(user_, id_);
  }
  StoppableCall(const StoppableCall&) = delete;
  StoppableCall& operator=(const StoppableCall&) = delete;

  const std::atomic<bool>* flag() const { return flag_.get(); }
  bool stopped() const { return flag_->load(); }

 private:
  int64_t user_;
  std::string id_;
  StoppableCalls::Flag flag_;
  bool named_;
};

Reply provider_failure(int status, const std::string& body) {
  std::string reason = provider_reason(status, body);
  std::string detail = "model provider status " + std::to_string(status) + ": " + reason;
  if (status == 429 || status == 503 || status == 529) {
    return Reply::error(503, kServiceError, kBusy.format({reason}), detail);
  }
  return Reply::error(502, kServiceError, kRefused.format({reason}), detail);
}

Reply claude(Call& call) {
  Services& s = call.services;
  // Read once, so a key changed meanwhile does not change keys within one call.
  std::string key = s.secrets.value("anthropic");
  if (key.empty()) return Reply::error(503, kServiceError, kNotSetUp);
  bool too_deep = false;
  Json page = parse_json_text(call.request.body, &too_deep);
  if (too_deep) return too_deep_reply();
  if (page.is_discarded()) return Reply::error(400, "bad_json", texts::kBadJson);

  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  ModelRequest request;
  std::string default_effort = json_text(config->document(), "effort");
  if (std::optional<Text> problem = to_provider(std::move(page), default_effort, request)) {
    return Reply::error(400, kServiceError, *problem);
  }
  std::optional<ModelLevel> level = config->model_level(request.level);
  if (!level || level->model.empty()) {
    return Reply::error(400, kServiceError, kUnknownLevel.format({request.level}));
  }
  request.body["model"] = level->model;
  // At most what the request holds (a token takes a few bytes) and the whole answer it allows.
  TokenUsage likely{static_cast<int64_t>(call.request.body.size() / 3),
                    request.body.value("max_tokens", int64_t{0})};
  AccountCalls::Turn turn;
  if (std::optional<Reply> refused =
          wait_for_credit(call, config->model_credits(*level, likely), kServiceError, turn)) {
    return *refused;
  }
  const int64_t balance = call.me().credits;
  StoppableCall stoppable(call.me().id, call.request.header(kCallHeader), call.request.cancelled);

  Json content = Json::array();
  Json reply;
  Metered metered{"model"};
  for (int round = 0;; ++round) {
    if (stoppable.stopped()) {
      charge(call, *config, metered);
      return Reply::error(409, "stopped", kStopped);
    }
    Result<ProviderAnswer> answer =
        call_model_provider(s.settings, key, request.body, request.betas, stoppable.flag());
    if (!answer && stoppable.stopped()) {
      // A stopped call's provider reported nothing; what earlier rounds reported is paid.
      charge(call, *config, metered);
      return Reply::error(409, "stopped", kStopped);
    }
    if (!answer) {
      charge(call, *config, metered);
      return Reply::error(502, kServiceError, kNoAnswer, answer.error());
    }
    if (answer->status < 200 || answer->status > 299) {
      charge(call, *config, metered);
      return provider_failure(answer->status, answer->body);
    }
    reply = parse_json_text(answer->body);
    if (!reply.is_object()) {
      charge(call, *config, metered);
      return Reply::error(502, kServiceError, kNoAnswer, "model provider: not a JSON object");
    }
    TokenUsage used = usage_of(reply);
    metered.credits += config->model_credits(*level, used);
    metered.cost += config->model_cost(*level, used);
    Json part = reply.value("content", Json::array());
    if (!part.is_array()) part = Json::array();
    // A paused turn goes on only while the balance covers what it has cost so far.
    bool spent = !call.me().unlimited && balance - metered.credits <= 0;
    if (json_text(reply, "stop_reason") != "pause_turn" || round == kMaxContinuations || spent) {
      for (Json& block : part) content.push_back(std::move(block));
      break;
    }
    // The provider paused a turn of its own tools: send it back as it stands to go on.
    request.body["messages"].push_back({{"role", "assistant"}, {"content", part}});
    for (Json& block : part) content.push_back(std::move(block));
  }
  charge(call, *config, metered);
  to_page(content);
  Json out = Json::object();
  out["content"] = std::move(content);
  out["stop_reason"] = reply.value("stop_reason", Json());
  out["model"] = level->model;
  return Reply::json(std::move(out));
}

// Stops the account's call of that id, under way or about to start; an unknown id is no error.
Reply stop_call(Call& call) {
  Json body = parse_json_text(call.request.body);
  std::string id = json_text(body, "id");
  if (!valid_call_id(id)) return Reply::error(400, "bad_request", texts::kBadJson);
  stoppable_calls().stop(call.me().id, id);
  return Reply::json(Json::object());
}

}  // namespace

void add_model_routes(Router& router) {
  router.add(upstream({"POST", "/v1/claude", Access::kSignedIn, claude, kMaxModelBody}));
  router.add({"POST", "/v1/claude/stop", Access::kSignedIn, stop_call});
}

}  // namespace tolvy::server
