// An in-memory shell handle for tests: posted work runs on a thread of its own, one job at a
// time, standing in for the event loop; emitted events are recorded. Windows, monitors, the tray
// and the exit and open requests are kept in memory for the test to read and steer.
//
// The window and tray state is not locked: a test reads it when the work it posted has been
// answered, or calls the operations itself while nothing else runs.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace tolvy::shell {

class FakeAppHandle;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeAppHandle& app, WindowSettings settings)
      : settings(std::move(settings)), app_(app) {}

  const std::string& label() const override { return settings.label; }
  bool alive() const override { return !destroyed; }

  Result<void> show() override {
    if (destroyed) return gone();
    visible = true;
    ++show_calls;
    return {};
  }
  Result<void> hide() override {
    if (destroyed) return gone();
    visible = false;
    return {};
  }
  Result<void> set_focus() override {
    if (destroyed) return gone();
    focused = true;
    ++focus_calls;
    return {};
  }
  Result<void> unminimize() override {
    if (destroyed) return gone();
    minimized = false;
    return {};
  }
  inline Result<void> close() override;
  Result<void> remove_menu() override {
    if (destroyed) return gone();
    menu_removed = true;
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (monitor_error) return fail(*monitor_error);
    return monitor;
  }
  Result<double> scale_factor() override {
    if (scale_error) return fail(*scale_error);
    return scale;
  }
  Result<PhysicalSize> outer_size() override {
    if (size_error) return fail(*size_error);
    return PhysicalSize{inner.width + frame.width, inner.height + frame.height};
  }
  Result<PhysicalSize> inner_size() override {
    if (size_error) return fail(*size_error);
    return inner;
  }
  Result<PhysicalPosition> outer_position() override {
    return position.value_or(PhysicalPosition{});
  }
  Result<void> set_inner_size(PhysicalSize size) override {
    if (destroyed) return gone();
    inner = size;
    ++resize_calls;
    return {};
  }
  Result<void> set_position(PhysicalPosition at) override {
    if (destroyed) return gone();
    position = at;
    return {};
  }
  Result<void> set_logical_position(double x, double y) override {
    if (destroyed) return gone();
    logical_position = {x, y};
    position = PhysicalPosition{static_cast<int32_t>(x * scale), static_cast<int32_t>(y * scale)};
    return {};
  }
  Result<void> set_ignore_cursor_events(bool ignore) override {
    if (destroyed) return gone();
    ignores_cursor = ignore;
    ++ignore_cursor_calls;
    return {};
  }

  WindowSettings settings;
  // State the operations change.
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool destroyed = false;
  bool menu_removed = false;
  bool ignores_cursor = false;
  int show_calls = 0, focus_calls = 0, resize_calls = 0, ignore_cursor_calls = 0;
  std::optional<PhysicalPosition> position;
  std::optional<std::pair<double, double>> logical_position;
  PhysicalSize inner;
  PhysicalSize frame;  // what the frame adds to the inner size
  double scale = 1.0;
  std::optional<Monitor> monitor;
  // Failures to report instead of a value.
  std::optional<std::string> monitor_error, scale_error, size_error;

 private:
  static Failure gone() { return fail("the window is closed"); }
  FakeAppHandle& app_;
};

class FakeMenu : public Menu {
 public:
  explicit FakeMenu(std::vector<MenuItem> items) : items_(std::move(items)) {}
  const std::vector<MenuItem>& items() const override { return items_; }

 private:
  std::vector<MenuItem> items_;
};

class FakeTray : public Tray {
 public:
  FakeTray(AppHandle& app, TraySettings settings) : app_(app), settings_(std::move(settings)) {
    if (settings_.menu) items_ = settings_.menu->items();
  }
  const std::string& id() const override { return settings_.id; }
  const std::string& tooltip() const override { return settings_.tooltip; }
  std::vector<MenuItem> menu_items() const override { return items_; }
  bool set_item_text(std::string_view item, std::string_view text) override {
    for (MenuItem& m : items_) {
      if (m.id == item) {
        m.text = std::string(text);
        return true;
      }
    }
    return false;
  }
  bool activate(std::string_view item) override {
    std::vector<MenuItem> items = menu_items();
    if (std::none_of(items.begin(), items.end(), [&](const MenuItem& m) { return m.id == item; })) {
      return false;
    }
    if (settings_.on_menu_event) settings_.on_menu_event(app_, item);
    return true;
  }

 private:
  AppHandle& app_;
  TraySettings settings_;
  std::vector<MenuItem> items_;
};

class FakeAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
    std::string window;  // the target of emit_to; empty for every page
  };

  FakeAppHandle() : loop_([this] { run(); }) {}
  ~FakeAppHandle() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    loop_.join();
  }

  ManagedState& managed() override { return managed_; }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    wake_.notify_all();
  }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, ""});
    wake_.notify_all();
  }

  void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::string(window)});
    wake_.notify_all();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `count` events have been emitted (or `timeout` passes); the events so far.
  std::vector<Event> wait_for_events(size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }

  // Whether the calling thread is the stand-in event-loop thread.
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_.get_id(); }

  const AppConfig& config() const override { return app_config; }

  std::shared_ptr<Window> get_window(std::string_view label) override { return fake_window(label); }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, window] : windows_) out.push_back(window);
    return out;
  }

  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override {
    if (window_creation_error) return fail(*window_creation_error);
    if (windows_.count(settings.label) != 0) {
      return fail("a window labelled " + settings.label + " exists already");
    }
    auto window = std::make_shared<FakeWindow>(*this, settings);
    window->scale = primary ? primary->scale_factor : 1.0;
    window->inner = PhysicalSize{static_cast<uint32_t>(settings.width * window->scale),
                                 static_cast<uint32_t>(settings.height * window->scale)};
    window->visible = settings.visible;
    window->monitor = primary;
    windows_[settings.label] = window;
    created.push_back(settings);
    return std::shared_ptr<Window>(window);
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    if (primary_error) return fail(*primary_error);
    return primary;
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return primary ? std::vector<Monitor>{*primary} : std::vector<Monitor>();
  }

  Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) override {
    if (menu_error) return fail(*menu_error);
    return std::shared_ptr<Menu>(std::make_shared<FakeMenu>(std::move(items)));
  }
  Result<std::shared_ptr<Tray>> create_tray(TraySettings settings) override {
    if (tray_error) return fail(*tray_error);
    auto tray = std::make_shared<FakeTray>(*this, std::move(settings));
    trays.push_back(tray);
    return std::shared_ptr<Tray>(tray);
  }
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override {
    for (auto& tray : trays) {
      if (tray->id() == id) return tray;
    }
    return nullptr;
  }

  Result<void> request_exit(int code) override {
    if (exit_error) return fail(*exit_error);
    exit_code = code;
    return {};
  }
  void open_url(std::string_view url) override { opened_urls.emplace_back(url); }
  void prepare_restart() override { ++restart_preparations; }
  void cancel_restart() override { ++restart_cancellations; }

  // Called by a window's close(); a kept close leaves the window open.
  void close_window(FakeWindow& window) {
    WindowEvent request{WindowEvent::Kind::kCloseRequested};
    if (on_window_event) on_window_event(window, request);
    if (request.close_prevented) return;
    window.destroyed = true;
    window.visible = false;
    std::string label = window.label();
    auto keep = windows_[label];  // the window outlives its removal from the map
    windows_.erase(label);
    WindowEvent destroyed{WindowEvent::Kind::kDestroyed};
    if (on_window_event) on_window_event(window, destroyed);
  }

  // What the test sets.
  AppConfig app_config;
  std::optional<Monitor> primary;
  std::optional<std::string> primary_error, window_creation_error, menu_error, tray_error,
      exit_error;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // What the program did.
  std::vector<WindowSettings> created;
  std::vector<std::shared_ptr<FakeTray>> trays;
  std::vector<std::string> opened_urls;
  std::optional<int> exit_code;
  int restart_preparations = 0, restart_cancellations = 0;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  ManagedState managed_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::vector<Event> events_;
  bool stopping_ = false;
  std::thread loop_;
};

Result<void> FakeWindow::close() {
  if (destroyed) return gone();
  app_.close_window(*this);
  return {};
}

}  // namespace tolvy::shell
