// In-memory stand-ins for the credential store, the clipboard, power requests and the launcher,
// for tests that steer them and read back what was asked of them.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/launcher.h"
#include "platform/power.h"

namespace tolvy::platform {

class FakeCredentialStore : public CredentialStore {
 public:
  bool available = true;  // false: every call fails as with no store running
  std::map<std::pair<std::string, std::string>, std::string> secrets;  // (service, account)

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    if (!available) return fail("credential store: no session bus");
    auto it = secrets.find({std::string(service), std::string(account)});
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    if (!available) return fail("credential store: no session bus");
    secrets[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    if (!available) return fail("credential store: no session bus");
    secrets.erase({std::string(service), std::string(account)});
    return {};
  }
};

class FakeClipboard : public Clipboard {
 public:
  std::deque<ClipboardResult> outcomes;  // one per attempt; kPlaced once they run out
  std::vector<std::string> attempts;     // the text of each attempt
  std::string text;                      // what was last placed

  ClipboardResult set_text(std::string_view value) override {
    attempts.emplace_back(value);
    ClipboardResult result = ClipboardResult::kPlaced;
    if (!outcomes.empty()) {
      result = outcomes.front();
      outcomes.pop_front();
    }
    if (result == ClipboardResult::kPlaced) text = std::string(value);
    return result;
  }
};

class FakePower : public Power {
 public:
  struct Request {
    bool on;
    std::thread::id thread;
  };

  void set_keep_awake(bool on) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({on, std::this_thread::get_id()});
  }
  void wake_display() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  bool screen_locked() override {
    std::lock_guard lock(mutex_);
    return locked_;
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  void set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> requests_;
  int wakes_ = 0;
  bool locked_ = false;
};

class FakeLauncher : public Launcher {
 public:
  std::set<std::string> known;      // names that open
  std::vector<std::string> opened;  // every name asked for, in order
  int microphone_settings = 0;

  Result<LaunchResult> open(std::string_view name) override {
    opened.emplace_back(name);
    return known.count(std::string(name)) ? LaunchResult::kStarted : LaunchResult::kNotFound;
  }
  void open_microphone_settings() override { ++microphone_settings; }
};

}  // namespace tolvy::platform
