#include <gdk/gdkx.h>

#include <cmath>

#include "shell/gtk/gtk_shell.h"

namespace tolvy::shell::gtk {
namespace {

std::string own_origin_pattern() { return std::string(kAssetScheme) + "://" + kAssetHost + "/*"; }

int32_t to_logical(int32_t physical, int scale) {
  return static_cast<int32_t>(std::floor(static_cast<double>(physical) / scale));
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkShell& shell, WindowSettings settings)
    : PageWindow(std::move(settings)), shell_(shell) {}

GtkShellWindow::~GtkShellWindow() { destroy(); }

Failure GtkShellWindow::gone() const { return fail("the window `" + label() + "` is closed"); }

int GtkShellWindow::scale() const {
  return window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1;
}

Result<void> GtkShellWindow::create(bool load_page) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return fail("the toolkit could not make a window");
  window_ = GTK_WINDOW(g_object_ref(widget));
  apply_settings(widget);
  make_content_manager();
  make_web_view();

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);

  if (load_page) load();
  gtk_widget_show(GTK_WIDGET(web_view_));
  if (settings().visible) gtk_widget_show(widget);
  return {};
}

// The window as its settings describe it, before anything is shown.
void GtkShellWindow::apply_settings(GtkWidget* widget) {
  gtk_window_set_title(window_, settings().title.c_str());
  // The label as the window's role, so that tools and tests can tell the windows apart.
  gtk_window_set_role(window_, settings().label.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(std::lround(settings().width)),
                              static_cast<int>(std::lround(settings().height)));
  if (settings().min_width || settings().min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(settings().min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(settings().min_height.value_or(0)));
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, settings().resizable);
  if (!settings().resizable) {
    // A window the user cannot resize takes the size of its content: it is given as the request.
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(settings().width)),
                                static_cast<int>(std::lround(settings().height)));
  }
  gtk_window_set_decorated(window_, settings().decorations);
  gtk_window_set_keep_above(window_, settings().always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, settings().skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, settings().skip_taskbar);
  gtk_window_set_accept_focus(window_, settings().focus);
  gtk_window_set_focus_on_map(window_, settings().focus);
  if (settings().visible_on_all_workspaces) gtk_window_stick(window_);
  if (settings().centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (settings().dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (settings().transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
}

void GtkShellWindow::make_content_manager() {
  content_ = webkit_user_content_manager_new();
  std::string pattern = own_origin_pattern();
  const char* allow[] = {pattern.c_str(), nullptr};
  // Only the program's own pages get the glue, and with it the key, in a world of its own; the
  // channel exists in that world alone.
  auto add_script = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add_script(shell_.glue_script(), kGlueWorld);
  for (const std::string& source : shell_.page_scripts()) add_script(source, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::tolvy", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tolvy",
                                                                         kGlueWorld);
}

void GtkShellWindow::make_web_view() {
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // Spoken answers start without a click: the default policy refuses play() with sound
  // unless a user gesture came first.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(), "user-content-manager", content_,
      "settings", web_settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(web_settings);
  GdkRGBA background{0, 0, 0, 1};
  if (settings().transparent) {
    background.alpha = 0;
  } else if (settings().background) {
    background = {settings().background->red / 255.0, settings().background->green / 255.0,
                  settings().background->blue / 255.0, settings().background->alpha / 255.0};
  } else {
    background = {1, 1, 1, 1};
  }
  webkit_web_view_set_background_color(web_view_, &background);

  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(web_view_, "show-notification", G_CALLBACK(on_notification), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
  // The web view asks for no size of its own: the window's settings decide.
  gtk_widget_set_size_request(GTK_WIDGET(web_view_), 1, 1);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
}

void GtkShellWindow::load() {
  if (web_view_ == nullptr) return;
  std::string address = std::string(kAssetScheme) + "://" + kAssetHost + "/" + settings().url;
  webkit_web_view_load_uri(web_view_, address.c_str());
}

void GtkShellWindow::destroy() {
  if (window_ == nullptr) return;
  GtkWindow* window = window_;
  window_ = nullptr;
  g_signal_handlers_disconnect_by_data(window, this);
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, "tolvy",
                                                                           kGlueWorld);
    g_object_unref(content_);
    content_ = nullptr;
  }
  web_view_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(window));
  g_object_unref(window);
}

bool GtkShellWindow::on_own_page() const {
  if (web_view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr) return false;
  Result<Url> url = parse_url(uri);
  return url && url->scheme == kAssetScheme && url->host == kAssetHost;
}

bool GtkShellWindow::mapped() const {
  if (window_ == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return false;
  if (!settings().decorations) return true;
  // A decorated window is on the screen once the window manager has framed it.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return frame.width > gdk_window_get_width(gdk) || frame.height > gdk_window_get_height(gdk);
}

void GtkShellWindow::deliver_event(std::string_view event, const std::string& payload_json) {
  if (web_view_ == nullptr) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", std::string(event).c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
  // The payload travels as a string argument and is parsed by the page: nothing of it becomes
  // script text. Only the glue's world has the way in, and the glue checks whose document it is.
  webkit_web_view_call_async_javascript_function(
      web_view_, "window.__TOLVY_IN__ && window.__TOLVY_IN__.event(event, payload);", -1,
      g_variant_dict_end(&args), kGlueWorld, nullptr, nullptr, nullptr, nullptr);
}

Result<void> GtkShellWindow::show() {
  if (!alive()) return gone();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkShellWindow::hide() {
  if (!alive()) return gone();
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkShellWindow::set_focus() {
  if (!alive()) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A real server time: window managers refuse to hand the focus over for an unknown moment.
  guint32 time =
      gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(window_, time);
  return {};
}

Result<void> GtkShellWindow::unminimize() {
  if (!alive()) return gone();
  gtk_window_deiconify(window_);
  return {};
}

Result<void> GtkShellWindow::close() {
  if (!alive()) return gone();
  WindowEvent request{WindowEvent::Kind::kCloseRequested};
  shell_.window_event(*this, request);
  if (!request.close_prevented && alive()) {
    destroy();  // the destroy signal is disconnected by now
    shell_.window_destroyed(*this);
  }
  return {};
}

Result<void> GtkShellWindow::remove_menu() {
  if (!alive()) return gone();
  return {};  // the shell gives its windows no menu bar
}

Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  if (!alive()) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

Result<double> GtkShellWindow::scale_factor() {
  if (!alive()) return gone();
  return static_cast<double>(scale());
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  if (!alive()) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return fail("the window is not on the screen");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int s = scale();
  return PhysicalSize{static_cast<uint32_t>(frame.width * s),
                      static_cast<uint32_t>(frame.height * s)};
}

Result<PhysicalSize> GtkShellWindow::inner_size() {
  if (!alive()) return gone();
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  int s = scale();
  return PhysicalSize{static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  if (!alive()) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return fail("the window is not on the screen");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int s = scale();
  return PhysicalPosition{frame.x * s, frame.y * s};
}

Result<PhysicalPosition> GtkShellWindow::inner_position() {
  if (!alive()) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return fail("the window is not on the screen");
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int s = scale();
  return PhysicalPosition{x * s, y * s};
}

Result<void> GtkShellWindow::set_inner_size(PhysicalSize size) {
  if (!alive()) return gone();
  int s = scale();
  gtk_window_resize(window_, std::max(1, static_cast<int>(size.width / s)),
                    std::max(1, static_cast<int>(size.height / s)));
  return {};
}

Result<void> GtkShellWindow::set_position(PhysicalPosition position) {
  if (!alive()) return gone();
  int s = scale();
  gtk_window_move(window_, to_logical(position.x, s), to_logical(position.y, s));
  return {};
}

Result<void> GtkShellWindow::set_logical_position(double x, double y) {
  if (!alive()) return gone();
  gtk_window_move(window_, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  return {};
}

Result<void> GtkShellWindow::set_ignore_cursor_events(bool ignore) {
  if (!alive()) return gone();
  if (ignore) {
    // An empty input shape: every click goes to the window beneath.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  }
  return {};
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  WindowEvent request{WindowEvent::Kind::kCloseRequested};
  self->shell_.window_event(*self, request);
  return request.close_prevented ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->window_ == nullptr) return;
  // Destroyed by the toolkit (a close that was not kept): let go of our references.
  GtkWindow* window = self->window_;
  self->window_ = nullptr;
  g_signal_handlers_disconnect_by_data(window, self);
  if (self->web_view_ != nullptr) g_signal_handlers_disconnect_by_data(self->web_view_, self);
  if (self->content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  self->web_view_ = nullptr;
  g_object_unref(window);
  self->shell_.window_destroyed(*self);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  WindowEvent event{WindowEvent::Kind::kFocused};
  self->shell_.window_event(*self, event);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  WindowEvent event{WindowEvent::Kind::kUnfocused};
  self->shell_.window_event(*self, event);
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const GdkEventConfigure& configure = event->configure;
  PhysicalPosition position{configure.x, configure.y};
  PhysicalSize size{static_cast<uint32_t>(configure.width),
                    static_cast<uint32_t>(configure.height)};
  if (!(position == self->last_position_)) {
    self->last_position_ = position;
    WindowEvent moved{WindowEvent::Kind::kMoved};
    self->shell_.window_event(*self, moved);
  }
  if (!(size == self->last_size_)) {
    self->last_size_ = size;
    WindowEvent resized{WindowEvent::Kind::kResized};
    self->shell_.window_event(*self, resized);
  }
  return FALSE;
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->shell_.on_page_message(*self, value, reply);
  return TRUE;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the web view cannot show would become a download: none are made.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool allowed = uri != nullptr && self->shell_.allow_navigation(*self, uri);
  // The program opens no windows of its own for pages; a link meant for a new window has been
  // through the guard, which hands foreign addresses to the default program.
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
  } else {
    // The page that asked for events is leaving for one that must never hear them; a page of
    // our own asks again once it is loaded.
    Result<Url> target = parse_url(uri);
    if (!target || target->scheme != kAssetScheme || target->host != kAssetHost) {
      self->listening.clear();
    }
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // A new document has listeners of its own, or none.
  if (event == WEBKIT_LOAD_COMMITTED) self->listening.clear();
}

gboolean GtkShellWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                       gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && self->on_own_page()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkShellWindow::on_notification(WebKitWebView*, WebKitNotification* notification,
                                         gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->on_own_page()) return TRUE;
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  self->shell_.notify(title != nullptr ? title : "", body != nullptr ? body : "");
  return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void GtkShellWindow::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed page would leave the window empty until the process ends.
  webkit_web_view_reload(view);
}

// The operations of the shell's own components that need the toolkit.
bool GtkShellWindow::toolkit_call(std::string_view component, ComponentCall& call) {
  const std::string& op = call.operation;
  if (component == "webview") {
    if (op != "internal_toggle_devtools") return false;
    WebKitSettings* web_settings = webkit_web_view_get_settings(web_view_);
    webkit_settings_set_enable_developer_extras(web_settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view_);
    bool open = g_object_get_data(G_OBJECT(web_view_), "tolvy-inspector") != nullptr;
    if (open) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    g_object_set_data(G_OBJECT(web_view_), "tolvy-inspector", open ? nullptr : GINT_TO_POINTER(1));
    call.reply.answer(Json());
    return true;
  }
  if (component != "window") return false;

  GtkWindow* gtk = window_;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  auto flag = [&](bool value) {
    call.reply.answer(Json(value));
    return true;
  };
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (settings().resizable) {
      if (gtk_window_is_maximized(gtk)) {
        gtk_window_unmaximize(gtk);
      } else {
        gtk_window_maximize(gtk);
      }
    }
    call.reply.answer(Json());
    return true;
  }
  if (op == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &x, &y);
    gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
    call.reply.answer(Json());
    return true;
  }
  if (op == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_maximized") return flag(gtk_window_is_maximized(gtk));
  if (op == "is_focused") return flag(gtk_window_is_active(gtk));
  if (op == "is_decorated") return flag(gtk_window_get_decorated(gtk));
  if (op == "is_resizable" || op == "is_maximizable") return flag(gtk_window_get_resizable(gtk));
  if (op == "is_visible") return flag(gtk_widget_get_visible(GTK_WIDGET(gtk)));
  if (op == "title") {
    call.reply.answer(Json(gtk_window_get_title(gtk)));
    return true;
  }
  return false;
}

}  // namespace tolvy::shell::gtk
