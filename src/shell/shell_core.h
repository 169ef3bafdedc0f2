// The part of a shell that needs no toolkit: the windows by label, the routing of a page's calls,
// the events to the pages and the shell's own components (app, event, window, webview). A
// toolkit's shell derives from ShellCore and its windows from PageWindow; each gives the few
// operations only the toolkit can answer.
//
// Thread: the event-loop thread for everything except AppHandle's any-thread methods.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace tolvy::shell {

// A window with one web view on the page's files.
class PageWindow : public Window {
 public:
  explicit PageWindow(WindowSettings settings) : settings_(std::move(settings)) {}

  const std::string& label() const override { return settings_.label; }
  const WindowSettings& settings() const { return settings_; }

  // Whether the web view shows a page of the program's own files.
  virtual bool on_own_page() const = 0;
  // The client area's top-left corner on the screen.
  virtual Result<PhysicalPosition> inner_position() = 0;
  // Hands the event to the page's listeners; the payload is JSON text.
  virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
  // An operation of the shell's own `component` on this window that only the toolkit answers;
  // false when it has none of that name.
  virtual bool toolkit_call(std::string_view component, ComponentCall& call) = 0;

  // Events the page asked to hear.
  std::set<std::string, std::less<>> listening;

 private:
  WindowSettings settings_;
};

class ShellCore : public AppHandle, public std::enable_shared_from_this<ShellCore> {
 public:
  // AppHandle
  ManagedState& managed() override { return managed_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override;
  const AppConfig& config() const override { return context_.config; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  void prepare_restart() override;
  void cancel_restart() override;

  // For the windows and the components.
  const Context& context() const { return context_; }
  Component* component(std::string_view name) const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // A call of the page in `window`, which presented `key`: refused unless the window shows a page
  // of the program's own and the key is this launch's; then a component's operation
  // ("plugin:{component}|{operation}", checked against the capabilities) or a program command.
  void page_call(PageWindow& window, std::string_view key, const std::string& name,
                 std::string args, PageReply answer);
  bool allow_navigation(PageWindow& window, const std::string& uri);
  void window_event(PageWindow& window, WindowEvent& event);
  void window_destroyed(PageWindow& window);
  // Shows a desktop notification through the notification component, when there is one.
  void notify(const std::string& title, const std::string& body);

 protected:
  // `key` is the per-launch key every call of a page must present.
  ShellCore(ShellOptions options, Context context, std::string key);

  // The managed values, then the components in order; the error names the component.
  Result<void> init_components();
  // The window the page in `window` runs in, as the map holds it; null once it is gone.
  std::shared_ptr<PageWindow> window_of(const PageWindow& window);
  // Fails when the label is empty or taken.
  Result<void> check_new_label(const std::string& label) const;
  // Runs work posted to the event loop: what it throws is reported, not passed on.
  static void run_posted(std::function<void()>& work);

  // An operation of the shell's own `component` that needs the toolkit but no window (the
  // pointer's position); false when the toolkit has none of that name.
  virtual bool toolkit_call(std::string_view component, ComponentCall& call) = 0;

  ShellOptions options_;
  Context context_;
  const std::string key_;
  std::map<std::string, std::shared_ptr<PageWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<Tray>> trays_;

 private:
  void core_call(const std::string& component, ComponentCall& call);
  void window_call(ComponentCall& call);
  void webview_call(ComponentCall& call);
  // Every window's label, as the page gets them.
  Json labels() const;

  ManagedState managed_;
  std::thread::id main_thread_;
};

// What a page's call is answered with: {"value": …} or {"error": "…"}, as JSON text.
std::string page_answer_text(const Result<Json>& result);

// Monitor as the page gets it.
Json monitor_json(const Monitor& monitor);

}  // namespace tolvy::shell
