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
#include "shell/gtk/gpu.h"
#include "shell/gtk/tray_gtk.h"

namespace tolvy::shell::gtk {
namespace embedded {
extern const std::string_view page_glue;
extern const std::string_view page_bridge;
}  // namespace embedded
namespace {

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

GtkShell::GtkShell(ShellOptions options, Context context)
    : ShellCore(std::move(options), std::move(context), random_key()) {}

GtkShell::~GtkShell() {
  // The windows let go of their web views before the web context goes.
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
  // The components come first: a second launch hands over and ends here, before it needs a
  // display.
  Result<void> components = init_components();
  if (!components) return components;

  // X11 also under a Wayland session (through XWayland): the window placement, the input shapes
  // and the global shortcuts need it.
  static bool toolkit_ready = [] {
    gdk_set_allowed_backends("x11");
    const bool without_gpu = !has_render_node();
    if (without_gpu) draw_without_gl();
    const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    if (without_gpu) restore_toolkit_gl();
    return ready;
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
    return std::all_of(configured.begin(), configured.end(), [](const auto& window) {
      return !window->alive() || !window->settings().visible || window->mapped();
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

Result<std::shared_ptr<GtkShellWindow>> GtkShell::make_window(const WindowSettings& settings,
                                                              bool load_page) {
  Result<void> free = check_new_label(settings.label);
  if (!free) return free.failure();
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

void GtkShell::on_page_message(GtkShellWindow& window, JSCValue* message,
                               WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  PageReply answer([self = weak_from_this(), pending](Result<Json> result) {
    std::string text = page_answer_text(result);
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
  page_call(window, string_property(message, "key"), string_property(message, "cmd"),
            string_property(message, "args"), std::move(answer));
}

bool GtkShell::toolkit_call(std::string_view component, ComponentCall& call) {
  const std::string& op = call.operation;
  if (component != "window" || (op != "cursor_position" && op != "monitor_from_point")) {
    return false;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (op == "cursor_position") {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    call.reply.answer(Json{{"x", x}, {"y", y}});
    return true;
  }
  auto number = [&](const char* key) {
    auto it = call.args.find(key);
    return it != call.args.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(number("x")),
                                                         static_cast<int>(number("y")));
  call.reply.answer(monitor != nullptr ? monitor_json(monitor_of(monitor)) : Json());
  return true;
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
