// What the rest of the program reaches of the window shell: its managed values (found by type),
// the event loop that other threads post work to, events to the pages, and the windows, monitors
// and tray icon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/config.h"
#include "shell/event_sink.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace tolvy::shell {

// Values the shell owns for the whole process, one per type.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  // The managed value of type T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The shell's handle for the application: the event sink and the rest. managed(), post(),
// emit(), emit_to() and config() may be called from any thread; the managed values are set before
// the event loop starts and never change afterwards. The window, monitor and tray operations run
// on the event-loop thread only. Beyond managed(), post() and emit(), the operations have plain
// defaults so that a test's own handle need not implement them.
class AppHandle : public EventSink {
 public:
  virtual ManagedState& managed() = 0;

  // The application configuration the program was built with.
  virtual const AppConfig& config() const {
    static const AppConfig empty;
    return empty;
  }

  // The living window of that label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) {
    (void)label;
    return nullptr;
  }
  virtual std::vector<std::shared_ptr<Window>> windows() { return {}; }

  // A new window with a web view on the page assets. Fails when the label is taken or the toolkit
  // cannot make the window.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) {
    (void)settings;
    return fail("this shell has no windows");
  }

  // The primary display; none when the system names none.
  virtual Result<std::optional<Monitor>> primary_monitor() { return std::optional<Monitor>(); }
  virtual Result<std::vector<Monitor>> available_monitors() { return std::vector<Monitor>(); }

  virtual Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) {
    (void)items;
    return fail("this shell has no menus");
  }
  // A notification-area icon with the application's default icon.
  virtual Result<std::shared_ptr<Tray>> create_tray(TraySettings settings) {
    (void)settings;
    return fail("this shell has no tray");
  }
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) {
    (void)id;
    return nullptr;
  }

  // Asks the event loop to end; the process then ends with `code`. Fails when the request cannot
  // be delivered.
  virtual Result<void> request_exit(int code) {
    (void)code;
    return fail("this shell has no event loop to end");
  }

  // Hands an address to the system's default handler without waiting for it.
  virtual void open_url(std::string_view url) { (void)url; }

  // Lets go of what a new instance of the program needs before it starts (the single-instance
  // lock), for a restart or an update that ends this process; cancel_restart() takes it back
  // when the new instance could not be started. Thread: event loop.
  virtual void prepare_restart() {}
  virtual void cancel_restart() {}
};

}  // namespace tolvy::shell
