#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/fatal.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/gobject_linux.h"
#include "shell/gtk/tray_gtk.h"

namespace tolvy::shell::gtk {
namespace embedded {
extern const std::string_view page_glue;
extern const std::string_view page_bridge;
}  // namespace embedded
namespace {

// Components built into the shell, named "core:{name}" in the permissions.
const std::set<std::string, std::less<>> kCoreComponents = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

std::string random_key() {
  unsigned char bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the per-launch key cannot be drawn: " + os_error_text(errno));
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Comparing the whole length whatever the first difference, so the key leaks nothing by timing.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  platform::GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  std::string out;
  if (value != nullptr && jsc_value_is_string(value.get())) {
    char* text = jsc_value_to_string(value.get());
    out = text;
    g_free(text);
  }
  return out;
}

// A page's pending reply. The toolkit objects are let go on the event-loop thread, whichever
// thread drops the last reference.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply(webkit_script_message_reply_ref(reply)),
        context(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    struct Handles {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* handles = static_cast<Handles*>(data);
          webkit_script_message_reply_unref(handles->reply);
          g_object_unref(handles->context);
          return G_SOURCE_REMOVE;
        },
        new Handles{reply, context}, [](gpointer data) { delete static_cast<Handles*>(data); });
  }
};

std::string reply_text(const Result<Json>& result) {
  Json answer = Json::object();
  if (result) {
    answer["value"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return dump_json(answer);
}

void run_posted(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "posted work failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "posted work failed\n");
  }
}

}  // namespace

Monitor monitor_of(GdkMonitor* monitor) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  out.name = model != nullptr ? model : "";
  out.position = {area.x * scale, area.y * scale};
  out.size = {static_cast<uint32_t>(area.width * scale),
              static_cast<uint32_t>(area.height * scale)};
  out.work_position = {work.x * scale, work.y * scale};
  out.work_size = {static_cast<uint32_t>(work.width * scale),
                   static_cast<uint32_t>(work.height * scale)};
  out.scale_factor = scale;
  return out;
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.position.x}, {"y", m.position.y}}},
              {"size", {{"width", m.size.width}, {"height", m.size.height}}},
              {"workArea",
               {{"position", {{"x", m.work_position.x}, {"y", m.work_position.y}}},
                {"size", {{"width", m.work_size.width}, {"height", m.work_size.height}}}}},
              {"scaleFactor", m.scale_factor}};
}

GtkShell::GtkShell(ShellOptions options, Context context)
    : options_(std::move(options)),
      context_(std::move(context)),
      main_thread_(std::this_thread::get_id()),
      key_(random_key()) {}

GtkShell::~GtkShell() {
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Result<std::shared_ptr<GtkShell>> GtkShell::create(ShellOptions options, Context context) {
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(options), std::move(context)));
  Result<void> ready = shell->init();
  if (!ready) return ready.failure();
  return shell;
}

Result<void> GtkShell::init() {
  if (options_.manage) options_.manage(managed_);
  // The components come first: a second launch hands over and ends here, before it needs a
  // display.
  for (const std::unique_ptr<Component>& component : options_.components) {
    Result<void> ready = component->init(*this);
    if (!ready) return fail(std::string(component->name()) + ": " + ready.error());
  }

  // X11 also under a Wayland session (through XWayland): the window placement, the input shapes
  // and the global shortcuts need it.
  static bool toolkit_ready = [] {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  if (!toolkit_ready) return fail("cannot open the X11 display");

  collect_page_scripts();
  Result<void> web = make_web_context();
  if (!web) return web;
  serve_own_files();
  set_default_icon();
  return {};
}

void GtkShell::collect_page_scripts() {
  glue_script_ = std::string(embedded::page_glue) + "(" + dump_json(Json(key_)) + ");";
  page_scripts_.push_back(std::string(embedded::page_bridge));
  for (const std::unique_ptr<Component>& component : options_.components) {
    for (std::string& script : component->page_scripts())
      page_scripts_.push_back(std::move(script));
  }
}

Result<void> GtkShell::make_web_context() {
  // Local storage and the rest of the page's data live in a folder of the user's own, which
  // survives restarts.
  Result<std::filesystem::path> data =
      platform::known_folder(platform::KnownFolder::kRoamingAppData);
  Result<std::filesystem::path> cache =
      platform::known_folder(platform::KnownFolder::kLocalAppData);
  if (!data) return fail("the web data folder: " + data.error());
  if (!cache) cache = data;
  std::filesystem::path data_dir = *data / context_.config.identifier / "webview";
  std::filesystem::path cache_dir = *cache / context_.config.identifier / "webview";
  for (const auto& dir : {data_dir, cache_dir}) {
    Result<void> made = platform::create_private_folder(dir);
    if (!made) return fail("the web data folder " + dir.string() + ": " + made.error());
  }
  // The engine's own memory watch in this process reads the system's memory figures every
  // second, which is most of what an idle program does; the web processes keep their own
  // watch, every 30 seconds.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  platform::GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager.get());
  // One local page: no back-forward cache or large memory caches are worth their memory.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return {};
}

// The page's files on the program's own scheme, a secure origin that may notify.
void GtkShell::serve_own_files() {
  webkit_web_context_register_uri_scheme(
      web_context_, kAssetScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        Result<Url> url = parse_url(uri);
        std::optional<Asset> asset;
        if (url && url->host == kAssetHost && self->context_.assets) {
          asset = self->context_.assets(url->path);
        }
        platform::GObjectPtr<GInputStream> stream;
        gint64 length;
        if (asset) {
          GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
          length = static_cast<gint64>(asset->bytes.size());
          stream.reset(g_memory_input_stream_new_from_bytes(bytes));
          g_bytes_unref(bytes);
        } else {
          stream.reset(g_memory_input_stream_new());
          length = 0;
        }
        platform::GObjectPtr<WebKitURISchemeResponse> owned(
            webkit_uri_scheme_response_new(stream.get(), length));
        WebKitURISchemeResponse* response = owned.get();
        if (asset) {
          webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        } else {
          webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    self->context_.config.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        // The headers replace the response's own: the type must be among them, or style sheets
        // are refused.
        if (asset) soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure origin keeps local storage and the APIs that need one; module scripts load under
  // CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  g_signal_connect(web_context_, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                     std::string own = std::string(kAssetScheme) + "://" + kAssetHost + "/";
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(own.c_str());
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(context, allowed,
                                                                            nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);
}

void GtkShell::set_default_icon() {
  if (!context_.icon_png.empty()) {
    platform::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        context_.icon_png.data(), context_.icon_png.size(), nullptr));
    platform::GObjectPtr<GdkPixbuf> icon(
        gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
    if (icon != nullptr) gtk_window_set_default_icon(icon.get());
  }
}

Result<void> GtkShell::start() {
  std::vector<std::shared_ptr<GtkShellWindow>> configured;
  for (const WindowSettings& settings : context_.config.windows) {
    Result<std::shared_ptr<GtkShellWindow>> made = make_window(settings, false);
    if (!made) return fail("window " + settings.label + ": " + made.error());
    configured.push_back(*made);
  }
  // The setup hook fits the main window into its monitor with the frame's size, which the window
  // manager tells only once the window is on the screen.
  gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  auto all_mapped = [&] {
    return std::all_of(windows_.begin(), windows_.end(), [](const auto& entry) {
      return !entry.second->settings().visible || entry.second->mapped();
    });
  };
  while (!all_mapped() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  if (options_.setup) {
    Result<void> set_up = options_.setup(shared_from_this());
    if (!set_up) return set_up;
  }
  for (const std::shared_ptr<GtkShellWindow>& window : configured) window->load();
  return {};
}

int GtkShell::run() {
  if (!exit_requested_) gtk_main();
  return exit_code_;
}

void GtkShell::post(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_posted(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  post([self = weak_from_this(), event = std::string(event), text = dump_json(payload)] {
    if (auto shell = self.lock()) {
      for (auto& [label, window] : shell->windows_) {
        if (window->listening.count(event) != 0) window->deliver_event(event, text);
      }
    }
  });
}

void GtkShell::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  post([self = weak_from_this(), target = std::string(target), event = std::string(event),
        text = dump_json(payload)] {
    auto shell = self.lock();
    if (!shell) return;
    auto it = shell->windows_.find(target);
    if (it != shell->windows_.end() && it->second->listening.count(event) != 0) {
      it->second->deliver_event(event, text);
    }
  });
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, window] : windows_) out.push_back(window);
  return out;
}

std::shared_ptr<GtkShellWindow> GtkShell::window_of(const GtkShellWindow& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return nullptr;
  return it->second;
}

Result<std::shared_ptr<GtkShellWindow>> GtkShell::make_window(const WindowSettings& settings,
                                                              bool load_page) {
  if (settings.label.empty()) return fail("a window needs a label");
  if (windows_.count(settings.label) != 0) {
    return fail("a window labelled `" + settings.label + "` already exists");
  }
  auto window = std::make_shared<GtkShellWindow>(*this, settings);
  Result<void> made = window->create(load_page);
  if (!made) return made.failure();
  windows_[settings.label] = window;
  return window;
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowSettings& settings) {
  Result<std::shared_ptr<GtkShellWindow>> made = make_window(settings, true);
  if (!made) return made.failure();
  return std::shared_ptr<Window>(*made);
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // X servers without a primary output name none; the first output is the primary one there.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

Result<std::vector<Monitor>> GtkShell::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  std::vector<Monitor> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return out;
}

Result<std::shared_ptr<Menu>> GtkShell::create_menu(std::vector<MenuItem> items) {
  return make_gtk_menu(std::move(items));
}

Result<std::shared_ptr<Tray>> GtkShell::create_tray(TraySettings settings) {
  Result<std::shared_ptr<Tray>> tray = make_gtk_tray(*this, std::move(settings), context_);
  if (tray) trays_.push_back(*tray);
  return tray;
}

std::shared_ptr<Tray> GtkShell::tray_by_id(std::string_view id) {
  for (auto& tray : trays_) {
    if (tray->id() == id) return tray;
  }
  return nullptr;
}

Result<void> GtkShell::request_exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  return {};
}

void GtkShell::open_url(std::string_view url) {
  std::string text(url);
  // Not waited for: the default program starts on its own.
  g_app_info_launch_default_for_uri_async(
      text.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
      },
      nullptr);
}

void GtkShell::prepare_restart() {
  for (auto it = options_.components.rbegin(); it != options_.components.rend(); ++it) {
    (*it)->before_restart();
  }
}

void GtkShell::cancel_restart() {
  for (const std::unique_ptr<Component>& component : options_.components) {
    component->after_failed_restart();
  }
}

Component* GtkShell::component(std::string_view name) const {
  for (const std::unique_ptr<Component>& component : options_.components) {
    if (component->name() == name) return component.get();
  }
  return nullptr;
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  Component* notifications = component("notification");
  if (notifications == nullptr) return;
  ComponentCall call{"notify", Json{{"options", {{"title", title}, {"body", body}}}}, nullptr,
                     shared_from_this(), PageReply([](Result<Json>) {})};
  notifications->call(call);
}

void GtkShell::on_page_message(GtkShellWindow& window, JSCValue* message,
                               WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  PageReply answer([self = weak_from_this(), pending](Result<Json> result) {
    std::string text = reply_text(result);
    auto send = [pending, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    };
    auto shell = self.lock();
    if (shell && shell->on_main_thread()) {
      send();
    } else if (shell) {
      shell->post(std::move(send));
    }
  });

  // Only the program's own pages may call: the navigation guard lets local servers load in the
  // web views too, and those must never reach the program's commands.
  std::string key = string_property(message, "key");
  if (!window.on_own_page() || !same_key(key, key_)) {
    answer.answer(fail("call refused: not a page of the program"));
    return;
  }
  std::string name = string_property(message, "cmd");
  std::string args = string_property(message, "args");
  if (args.empty()) args = "{}";

  if (name.rfind("plugin:", 0) == 0) {
    size_t bar = name.find('|');
    std::string component = name.substr(7, bar == std::string::npos ? bar : bar - 7);
    std::string operation = bar == std::string::npos ? "" : name.substr(bar + 1);
    bool core = kCoreComponents.count(component) != 0;
    Component* own = core ? nullptr : this->component(component);
    if (!core && own == nullptr) {
      answer.answer(fail("Command " + name + " not found"));
      return;
    }
    std::string permission = core ? "core:" + component : component;
    if (!capability_allows(context_.config, window.label(), permission, operation)) {
      answer.answer(fail(component + "." + operation + " not allowed in window " + window.label()));
      return;
    }
    Result<Json> parsed = parse_json_bounded(args, "the arguments");
    if (!parsed) {
      answer.answer(parsed.failure());
      return;
    }
    if (!parsed->is_object()) {
      answer.answer(fail("the arguments are not a JSON object"));
      return;
    }
    ComponentCall call{operation, std::move(*parsed), window_of(window), shared_from_this(),
                       answer};
    if (core) {
      core_call(component, call);
    } else if (!own->call(call)) {
      answer.answer(fail("operation " + operation + " of " + component + " is not available"));
    }
    return;
  }

  if (!options_.on_command ||
      !options_.on_command(PageCommand{name, args, window.label(), shared_from_this(), answer})) {
    answer.answer(fail("Command " + name + " not found"));
  }
}

bool GtkShell::allow_navigation(GtkShellWindow& window, const std::string& uri) {
  Result<Url> url = parse_url(uri);
  if (!url) return false;
  for (const std::unique_ptr<Component>& component : options_.components) {
    if (!component->on_navigation(window, *url)) return false;
  }
  return true;
}

void GtkShell::window_event(GtkShellWindow& window, WindowEvent& event) {
  if (!options_.on_window_event) return;
  try {
    options_.on_window_event(window, event);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window event handler failed: %s\n", error.what());
  }
}

void GtkShell::window_destroyed(GtkShellWindow& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return;
  std::shared_ptr<GtkShellWindow> keep = it->second;  // outlives its removal
  windows_.erase(it);
  WindowEvent destroyed{WindowEvent::Kind::kDestroyed};
  window_event(window, destroyed);
}

Result<void> run_shell(ShellOptions options, Context context) {
  Result<std::shared_ptr<GtkShell>> shell =
      GtkShell::create(std::move(options), std::move(context));
  if (!shell) return shell.failure();
  Result<void> setup = (*shell)->start();
  if (!setup) {
    std::fflush(stdout);
    std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
    exit_process(kFatalStatus);
  }
  int code = (*shell)->run();
  // Threads of the recorder and the microphone may still run: the process ends without waiting.
  exit_process(code);
}

}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
Result<void> run_shell(ShellOptions options, Context context) {
  return gtk::run_shell(std::move(options), std::move(context));
}
}  // namespace tolvy::shell
