#include "shell/updater.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/program_files.h"
#include "shell/internal/manifest.h"
#include "shell/shell.h"

namespace tolvy::shell {
namespace {

constexpr std::string_view kDownloadEvent = "updater-download";

// One dotted piece as a number; none when it is not one.
std::optional<uint64_t> release_number(std::string_view piece) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

class Updater final : public Component {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

  // Waits for running operations: a download is bounded by the fetch's own timeouts.
  ~Updater() override {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(workers_mutex_);
      workers.swap(workers_);
    }
  }

  std::string_view name() const override { return "updater"; }

  Result<void> init(AppHandle& app) override {
    const AppConfig& config = app.config();
    identifier_ = config.identifier;
    version_ = config.version;
    plugins_ = config.plugins;
    return {};
  }

  bool call(ComponentCall& call) override {
    const std::string& op = call.operation;
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
      return false;
    }
    // The network and the file copy must not hold up the event loop.
    start([this, op, app = call.app, window = call.window, reply = call.reply] {
      std::string label = window ? window->label() : std::string();
      Result<Json> answer = Json();
      if (op == "check") {
        answer = check();
      } else if (op == "download") {
        answer = download(*app, label);
      } else if (op == "install") {
        answer = install();
      } else {
        answer = download(*app, label);
        if (answer.ok()) answer = install();
      }
      reply.answer(std::move(answer));
    });
    return true;
  }

 private:
  struct State {
    std::optional<UpdateOffer> offer;    // of the last check that found one
    std::optional<std::string> program;  // downloaded and verified, not yet installed
  };

  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void start(std::function<void()> work) {
    std::lock_guard lock(workers_mutex_);
    std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{done, std::jthread([work = std::move(work), done] {
                                work();
                                *done = true;
                              })});
  }

  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    auto updater = plugins_.find("updater");
    if (updater == plugins_.end() || !updater->is_object()) return out;
    auto list = updater->find("endpoints");
    if (list == updater->end() || !list->is_array()) return out;
    for (const Json& endpoint : *list) {
      if (endpoint.is_string()) out.push_back(endpoint.get<std::string>());
    }
    return out;
  }

  Result<Json> check() {
    std::vector<std::string> addresses = endpoints();
    if (addresses.empty()) return fail("No update endpoint in this build.");
    Result<std::optional<UpdateOffer>> found = fail(std::string());
    for (const std::string& address : addresses) {
      if (address.rfind("https://", 0) != 0) {
        found = fail("Updates must come over HTTPS.");
        continue;
      }
      Result<std::string> body = winupdate::fetch_https(address, options_.fetch);
      if (!body) {
        found = body.failure();
        continue;
      }
      found = read_manifest(*body, version_);
      if (found) break;
    }
    if (!found) return found.failure();
    if (!*found) return Json();
    // A program this user cannot replace (the package manager's) is never offered a download
    // that must fail; its package manager updates it and the page hears of that through
    // app_replaced.
    if (!platform::can_replace_program(own_program())) return Json();
    const UpdateOffer& offer = **found;
    Json answer = {
        {"version", offer.version}, {"currentVersion", version_}, {"notes", offer.notes}};
    // A program downloaded earlier stays ready to install: a check changes only the offer.
    state_.lock()->offer = offer;
    return answer;
  }

  Result<Json> download(AppHandle& app, const std::string& window) {
    std::optional<UpdateOffer> offer = state_.lock()->offer;
    if (!offer) return fail("No update has been found to download.");
    if (offer->url.rfind("https://", 0) != 0) return fail("Updates must come over HTTPS.");
    auto send = [&](Json payload) {
      if (window.empty()) {
        app.emit(kDownloadEvent, payload);
      } else {
        app.emit_to(window, kDownloadEvent, payload);
      }
    };
    winupdate::FetchProgress progress;
    progress.started = [&](std::optional<uint64_t> length) {
      Json data = Json::object();
      if (length) data["contentLength"] = *length;
      send({{"event", "Started"}, {"data", data}});
    };
    progress.chunk = [&](size_t length) {
      send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    };
    Result<std::string> body = winupdate::fetch_https(offer->url, options_.fetch, &progress);
    if (!body) return body.failure();
    Result<std::string> program =
        winupdate::verified_program(*body, offer->signature, plugins_, winupdate::kOwnProgram);
    if (!program) return program.failure();
    state_.lock()->program = std::move(*program);
    send({{"event", "Finished"}});
    return Json();
  }

  Result<Json> install() {
    std::optional<std::string> program;
    program.swap(state_.lock()->program);
    if (!program) return fail("No downloaded update.");
    if (auto staged = winupdate::stage_update(identifier_, *program); !staged) {
      return staged.failure();
    }
    program.reset();
    if (auto swapped = winupdate::swap_in_update(identifier_, own_program()); !swapped) {
      return swapped.failure();
    }
    return Json();
  }

  std::filesystem::path own_program() const {
    return options_.program.empty() ? platform::own_path() : options_.program;
  }

  UpdaterOptions options_;
  std::string identifier_, version_;
  Json plugins_ = Json::object();
  Mutex<State> state_;
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;  // guarded by workers_mutex_
};

}  // namespace

bool is_newer_release(std::string_view a, std::string_view b) {
  std::vector<std::string_view> left = split(a, '.'), right = split(b, '.');
  for (size_t i = 0; i < 3; ++i) {
    std::optional<uint64_t> x = i < left.size() ? release_number(left[i]) : 0;
    std::optional<uint64_t> y = i < right.size() ? release_number(right[i]) : 0;
    if (!x || !y) return false;
    if (*x != *y) return *x > *y;
  }
  return false;
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, std::string_view current) {
  Json manifest = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) {
    return fail("The update manifest couldn't be read.");
  }
  auto entry = manifest.find(kManifestEntry);
  if (entry == manifest.end() || !entry->is_object()) return std::optional<UpdateOffer>();
  UpdateOffer offer;
  offer.version = text_of(manifest.value("version", Json()));
  offer.notes = text_of(manifest.value("notes", Json()));
  offer.url = text_of(entry->value("url", Json()));
  offer.signature = text_of(entry->value("signature", Json()));
  if (offer.url.empty() || offer.signature.empty() || offer.version.empty() ||
      !is_newer_release(offer.version, current)) {
    return std::optional<UpdateOffer>();
  }
  return std::optional<UpdateOffer>(std::move(offer));
}

std::unique_ptr<Component> updater_component(UpdaterOptions options) {
  return std::make_unique<Updater>(std::move(options));
}

std::unique_ptr<Component> updater_component() { return updater_component(UpdaterOptions{}); }

}  // namespace tolvy::shell
