// Input for tests: every device opened from one FakeInput writes what it was asked to send into
// one log, keeps the pointer where it was put and knows which keys are down.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/input.h"

namespace tolvy::platform {

// "ctrl", "f12", "'t'" (a character key in quotes).
inline std::string describe_key(Key key) {
  static const char* const kNames[] = {
      "",      "ctrl",      "shift",  "alt",  "meta", "return", "tab",      "escape",
      "space", "backspace", "delete", "home", "end",  "pageup", "pagedown", "up",
      "down",  "left",      "right",  "f1",   "f2",   "f3",     "f4",       "f5",
      "f6",    "f7",        "f8",     "f9",   "f10",  "f11",    "f12"};
  if (key.named != NamedKey::kNone) return kNames[static_cast<int>(key.named)];
  std::string out = "'";
  append_utf8(out, key.character);
  return out + "'";
}

class FakeInput {
 public:
  // The log: "press ctrl", "click 't'", "release ctrl", "text \"ab\"", "left click",
  // "move 10,1", "scroll -360 vertical", "restore".
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  // The keys pressed and not yet released, in pressing order.
  std::vector<Key> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void set_pointer(Point point) {
    std::lock_guard lock(mutex_);
    pointer_ = point;
  }
  // The call after `calls` more calls that send input fails (0: the next one).
  void fail_after(int calls) {
    std::lock_guard lock(mutex_);
    fail_after_ = calls;
  }
  // open() fails with this text.
  void set_open_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  Result<std::unique_ptr<InputDevice>> open() {
    std::lock_guard lock(mutex_);
    if (open_error_) return fail(*open_error_);
    ++opened_;
    return std::unique_ptr<InputDevice>(std::make_unique<Device>(*this));
  }

 private:
  class Device : public InputDevice {
   public:
    explicit Device(FakeInput& owner) : owner_(owner) {}
    Result<void> key(Key key, Press press) override {
      static const char* const kPress[] = {"press ", "release ", "click "};
      return owner_.record(kPress[static_cast<int>(press)] + describe_key(key), [&] {
        auto& held = owner_.held_;
        if (press == Press::kPress) held.push_back(key);
        if (press == Press::kRelease) {
          auto it = std::find(held.rbegin(), held.rend(), key);
          if (it != held.rend()) held.erase(std::next(it).base());
        }
      });
    }
    Result<void> text(std::string_view text) override {
      return owner_.record("text \"" + std::string(text) + "\"", [] {});
    }
    Result<void> button(Button button, Press press) override {
      static const char* const kButton[] = {"left ", "right ", "middle "};
      static const char* const kPress[] = {"press", "release", "click"};
      return owner_.record(
          std::string(kButton[static_cast<int>(button)]) + kPress[static_cast<int>(press)], [] {});
    }
    Result<void> move_to(Point point) override {
      return owner_.record("move " + std::to_string(point.x) + "," + std::to_string(point.y),
                           [&] { owner_.pointer_ = point; });
    }
    Result<void> scroll(int32_t units, Axis axis) override {
      return owner_.record("scroll " + std::to_string(units) +
                               (axis == Axis::kVertical ? " vertical" : " horizontal"),
                           [] {});
    }
    Result<Point> pointer_position() override {
      std::lock_guard lock(owner_.mutex_);
      return owner_.pointer_;
    }
    Result<void> restore_keyboard() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.log_.push_back("restore");
      return {};
    }

   private:
    FakeInput& owner_;
  };

  template <class Change>
  Result<void> record(std::string line, Change change) {
    std::lock_guard lock(mutex_);
    if (fail_after_ && (*fail_after_)-- == 0) {
      fail_after_.reset();
      return fail("simulating input failed: (blocked)");
    }
    log_.push_back(std::move(line));
    change();
    return {};
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<Key> held_;
  Point pointer_;
  std::optional<int> fail_after_;
  std::optional<std::string> open_error_;
  int opened_ = 0;
};

}  // namespace tolvy::platform
