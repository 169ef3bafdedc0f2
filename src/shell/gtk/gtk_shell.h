// The shell on GTK 3 and WebKitGTK. This folder is the only part of the program that includes the
// toolkit.
//
// Thread: the event-loop (main) thread for everything except AppHandle's any-thread methods.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_core.h"

namespace tolvy::shell::gtk {

class GtkShell;

// The script world of the shell's own glue: it shares a page's document but none of its scripts.
inline constexpr char kGlueWorld[] = "tolvy-glue";

// A toplevel window with one web view on the page's files.
class GtkShellWindow final : public PageWindow {
 public:
  GtkShellWindow(GtkShell& shell, WindowSettings settings);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  // Makes the widgets and, unless told otherwise, starts loading the page.
  Result<void> create(bool load_page = true);
  void load();

  bool alive() const override { return window_ != nullptr; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> close() override;
  Result<void> remove_menu() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<double> scale_factor() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_inner_size(PhysicalSize size) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_logical_position(double x, double y) override;
  Result<void> set_ignore_cursor_events(bool ignore) override;

  // PageWindow
  bool on_own_page() const override;
  Result<PhysicalPosition> inner_position() override;
  void deliver_event(std::string_view event, const std::string& payload_json) override;
  bool toolkit_call(std::string_view component, ComponentCall& call) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  // Whether the window manager has put the window on the screen with its frame.
  bool mapped() const;

  // Ends the window without asking the window-event handler.
  void destroy();

 private:
  // The parts of create().
  void apply_settings(GtkWidget* widget);
  void make_content_manager();
  void make_web_view();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_notification(WebKitWebView*, WebKitNotification*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  Failure gone() const;
  int scale() const;

  GtkShell& shell_;
  GtkWindow* window_ = nullptr;  // one reference of ours until destroyed
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  PhysicalPosition last_position_;
  PhysicalSize last_size_;
};

class GtkShell final : public ShellCore {
 public:
  // Initialises the toolkit (X11 backend) and the components in order and prepares the web
  // context. The error is the shell's ("cannot open the display", a component's own).
  static Result<std::shared_ptr<GtkShell>> create(ShellOptions options, Context context);
  ~GtkShell() override;

  // Creates the configuration's windows, waits briefly for them to be on the screen, runs the
  // setup hook and only then loads their pages, so that no call of a page comes before the
  // setup. The error is the setup hook's.
  Result<void> start();
  // Runs the event loop until an exit is requested; the code given to request_exit.
  int run();

  // AppHandle
  void post(std::function<void()> work) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) override;
  Result<std::shared_ptr<Tray>> create_tray(TraySettings settings) override;
  Result<void> request_exit(int code) override;
  void open_url(std::string_view url) override;

  // For the windows and the components.
  WebKitWebContext* web_context() const { return web_context_; }
  // The glue with the key, for the glue's world; the scripts for the page's own world.
  const std::string& glue_script() const { return glue_script_; }
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  void on_page_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);

 private:
  GtkShell(ShellOptions options, Context context);
  // The components, the toolkit, the web context and the page's files, in that order.
  Result<void> init();
  void collect_page_scripts();
  Result<void> make_web_context();
  void serve_own_files();
  void set_default_icon();
  Result<std::shared_ptr<GtkShellWindow>> make_window(const WindowSettings& settings,
                                                      bool load_page);
  bool toolkit_call(std::string_view component, ComponentCall& call) override;

  std::string glue_script_;
  std::vector<std::string> page_scripts_;
  WebKitWebContext* web_context_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

// Monitor as the shell reports it, in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);

}  // namespace tolvy::shell::gtk
