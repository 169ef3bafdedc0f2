// The GTK shell in this test process on a private desktop (Xvfb, openbox, a session bus, a tray
// host): pages of the program's own files and of a local server in real web views, the command
// channel, events, the navigation guard, windows as the X server sees them, the tray, global
// shortcuts and notifications. The tests drive the pages by running script in them and spin the
// event loop until what they wait for holds.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "assets/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/testing/desktop.h"

namespace tolvy::shell::gtk {
namespace {
namespace fs = std::filesystem;
using testing::TestDesktop;
using testing::XServer;

constexpr unsigned kAltMask = 1u << 3;  // X11's Mod1Mask, which is Alt

TestDesktop* desktop = nullptr;
fs::path opened_urls;

// Runs the event loop until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, time * 2);
}

std::vector<std::string> urls_opened() {
  std::ifstream in(opened_urls);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs `body` (the body of an async function) in the window's page, in the page's own script
// world or the one named; its value as JSON.
Result<Json> run_script(GtkShellWindow& window, const std::string& body,
                        const char* world = nullptr) {
  struct Outcome {
    bool done = false;
    Result<Json> value = fail("no answer");
  };
  auto outcome = std::make_shared<Outcome>();
  std::string wrapped = "const value = await (async () => {" + body +
                        "})();"
                        "return JSON.stringify(value === undefined ? null : value);";
  webkit_web_view_call_async_javascript_function(
      window.web_view(), wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          (*out)->value = fail(std::string(error->message));
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          (*out)->value = Json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        (*out)->done = true;
        delete out;
      },
      new std::shared_ptr<Outcome>(outcome));
  spin_until([&] { return outcome->done; });
  return outcome->value;
}

// What a page's call settles to: {ok, value} or {ok: false, error, type}.
const char* kSettle =
    "const settle = (p) => p.then((value) => ({ok: true, value}),"
    " (error) => ({ok: false, error, type: typeof error}));";

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ShellOptions options;
    options.components.push_back(opener_component());
    options.components.push_back(nav_guard_component([](AppHandle& app, Window&, const Url& url) {
      if (url.scheme == kAssetScheme || url.scheme == "data" || url.scheme == "about") {
        return true;
      }
      if (url.host == "127.0.0.1" || url.host == "localhost") return true;
      if (url.scheme == "http" || url.scheme == "https") app.open_url(url.href());
      return false;
    }));
    options.components.push_back(global_shortcut_component());
    options.components.push_back(notification_component());
    options.on_command = [](PageCommand command) {
      commands().push_back(command.name);
      if (command.name == "echo") {
        command.reply.answer(Json::parse(command.args));
        return true;
      }
      if (command.name == "later") {
        // Answered from another thread, as the asynchronous commands are.
        workers().emplace_back([reply = command.reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply.answer(Json("from a worker"));
        });
        return true;
      }
      return false;
    };
    options.on_window_event = [](Window& window, WindowEvent& event) {
      window_events().push_back({window.label(), event.kind});
      if (event.kind == WindowEvent::Kind::kCloseRequested && window.label() == "keep") {
        event.prevent_close();
        (void)window.hide();
      }
    };

    Context context;
    context.config.identifier = "app.tolvy.uitest";
    context.config.product_name = "Tolvy";
    context.config.version = "0.4.1";
    std::ifstream policy(fs::path(TOLVY_SOURCE_DIR) / "ui/content-security-policy.txt");
    std::getline(policy, context.config.content_security_policy);
    Capability capability;
    capability.windows = {"main", "other", "keep", "overlay"};
    for (auto [component, operation] : std::vector<std::pair<const char*, const char*>>{
             {"core:app", "version"},
             {"core:event", "listen"},
             {"core:event", "unlisten"},
             {"core:event", "emit"},
             {"core:window", "start_dragging"},
             {"opener", "open_url"},
             {"global-shortcut", "register"},
             {"global-shortcut", "unregister_all"},
             {"notification", "notify"},
             {"notification", "is_permission_granted"}}) {
      capability.permissions.insert(permission_identifier(component, operation));
    }
    capability.scopes["opener"] = {"https://*", "http://*", "mailto:*"};
    context.config.capabilities = {capability};
    std::ifstream icon(fs::path(TOLVY_SOURCE_DIR) / "icons/32x32.png", std::ios::binary);
    context.icon_png.assign(std::istreambuf_iterator<char>(icon), {});
    context.assets = [](std::string_view path) -> std::optional<Asset> {
      const assets::Asset* asset = assets::find_asset(path);
      if (asset == nullptr) return std::nullopt;
      return Asset{std::string(asset->mime), assets::inflate(*asset).value()};
    };
    Result<std::shared_ptr<GtkShell>> made =
        GtkShell::create(std::move(options), std::move(context));
    ASSERT_TRUE(made.ok()) << made.error();
    shell_ = *made;
    ASSERT_TRUE(shell_->start().ok());
  }

  static void TearDownTestSuite() { shell_.reset(); }

  static std::vector<std::string>& commands() {
    static std::vector<std::string> names;
    return names;
  }
  static std::vector<std::thread>& workers() {
    static std::vector<std::thread> threads;
    return threads;
  }
  static std::vector<std::pair<std::string, WindowEvent::Kind>>& window_events() {
    static std::vector<std::pair<std::string, WindowEvent::Kind>> events;
    return events;
  }

  void TearDown() override {
    for (const std::shared_ptr<Window>& window : shell_->windows()) {
      if (auto* gtk = dynamic_cast<GtkShellWindow*>(window.get())) gtk->destroy();
      shell_->window_destroyed(*dynamic_cast<GtkShellWindow*>(window.get()));
    }
    for (std::thread& worker : workers()) worker.join();
    workers().clear();
  }

  // A window on one of the page's files, once the page's own script has run.
  std::shared_ptr<GtkShellWindow> open(const std::string& label,
                                       const std::string& url = "plain.html",
                                       WindowSettings settings = {}) {
    settings.label = label;
    settings.url = url;
    settings.title = "Tolvy";
    Result<std::shared_ptr<Window>> made = shell_->create_window(settings);
    EXPECT_TRUE(made.ok()) << made.error();
    auto window = std::dynamic_pointer_cast<GtkShellWindow>(*made);
    EXPECT_TRUE(spin_until([&] {
      return window->on_own_page() && !webkit_web_view_is_loading(window->web_view()) &&
             run_script(*window, "return window.moduleRan === true;").value() == true;
    }));
    return window;
  }

  static inline std::shared_ptr<GtkShell> shell_;
};

TEST_F(ShellTest, OwnPagesGetTheGlueAndTheirPolicy) {
  auto main = open("main");
  Json seen = run_script(*main,
                         "return {glue: typeof window.__TOLVY__, invoke: typeof __TOLVY__.invoke,"
                         " listen: typeof __TOLVY__.listen, module: window.moduleRan === true,"
                         " inline: window.inlineRan === true, origin: location.origin,"
                         " styled: getComputedStyle(document.getElementById('app')).color,"
                         " frozen: Object.isFrozen(window.__TOLVY__),"
                         " channel: typeof (window.webkit && window.webkit.messageHandlers.tolvy),"
                         " way_in: typeof window.__TOLVY_IN__};")
                  .value();
  EXPECT_EQ(seen, (Json{{"glue", "object"},
                        {"invoke", "function"},
                        {"listen", "function"},
                        {"module", true},
                        {"inline", false},  // the content security policy holds
                        {"origin", "tolvy://localhost"},
                        {"styled", "rgb(1, 2, 3)"},
                        {"frozen", true},
                        // The key and the shell's way in live in the glue's world alone.
                        {"channel", "undefined"},
                        {"way_in", "undefined"}}));
}

TEST_F(ShellTest, CallsRoundTripAndRejectionsArePlainStrings) {
  auto main = open("main");
  Json answers = run_script(*main, std::string(kSettle) + R"(
    return {
      echo: await settle(__TOLVY__.invoke('echo', {text: 'é </script> "', list: [1, null]})),
      later: await settle(__TOLVY__.invoke('later', {})),
      unknown: await settle(__TOLVY__.invoke('nope', {})),
      version: await settle(__TOLVY__.invoke('plugin:app|version', {})),
      denied: await settle(__TOLVY__.invoke('plugin:window|close', {})),
      missing: await settle(__TOLVY__.invoke('plugin:nothing|here', {})),
    };)")
                     .value();
  EXPECT_EQ(answers["echo"],
            (Json{{"ok", true}, {"value", {{"text", "é </script> \""}, {"list", {1, nullptr}}}}}));
  EXPECT_EQ(answers["later"], (Json{{"ok", true}, {"value", "from a worker"}}));
  EXPECT_EQ(answers["unknown"],
            (Json{{"ok", false}, {"error", "Command nope not found"}, {"type", "string"}}));
  EXPECT_EQ(answers["version"], (Json{{"ok", true}, {"value", "0.4.1"}}));
  EXPECT_EQ(answers["denied"], (Json{{"ok", false},
                                     {"error", "window.close not allowed in window main"},
                                     {"type", "string"}}));
  EXPECT_EQ(answers["missing"]["error"], "Command plugin:nothing|here not found");
}

// A spoken answer starts with no click before it. (Script that a test runs counts as the user's
// gesture for the whole page, so only the view's policy can show it here.)
TEST_F(ShellTest, ViewsPlaySoundWithoutAClickFirst) {
  auto main = open("main");
  EXPECT_EQ(webkit_website_policies_get_autoplay_policy(
                webkit_web_view_get_website_policies(main->web_view())),
            WEBKIT_AUTOPLAY_ALLOW);
}

TEST_F(ShellTest, EventsReachTheListeningPagesAsJson) {
  auto main = open("main");
  auto other = open("other");
  ASSERT_TRUE(run_script(*main,
                         "window.got = []; window.stop = __TOLVY__.listen('ping', (p) => "
                         "window.got.push(p)); return true;")
                  .ok());
  ASSERT_TRUE(run_script(*other, "window.got = []; return true;").ok());
  ASSERT_TRUE(spin_until([&] { return main->listening.count("ping") != 0; }));

  Json tricky = {{"text", "</script><b>\u2028'\"`${x}"}, {"n", 1.5}, {"list", {true, nullptr}}};
  shell_->emit("ping", tricky);
  shell_->emit("pong", 1);  // nobody listens
  ASSERT_TRUE(
      spin_until([&] { return run_script(*main, "return window.got.length;").value() == 1; }));
  EXPECT_EQ(run_script(*main, "return window.got[0];").value(), tricky);
  EXPECT_EQ(run_script(*other, "return window.got.length;").value(), 0);

  // emit_to reaches the named window only; after unlisten nothing arrives.
  ASSERT_TRUE(
      run_script(*other, "__TOLVY__.listen('ping', (p) => window.got.push(p)); return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return other->listening.count("ping") != 0; }));
  shell_->emit_to("other", "ping", 2);
  ASSERT_TRUE(
      spin_until([&] { return run_script(*other, "return window.got;").value() == Json{2}; }));
  EXPECT_EQ(run_script(*main, "return window.got.length;").value(), 1);
  ASSERT_TRUE(run_script(*main, "window.stop(); return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return main->listening.count("ping") == 0; }));
  shell_->emit("ping", 3);
  ASSERT_TRUE(
      spin_until([&] { return run_script(*other, "return window.got.length;").value() == 2; }));
  EXPECT_EQ(run_script(*main, "return window.got.length;").value(), 1);
}

TEST_F(ShellTest, PagesOfOtherOriginsAndWrongKeysAreRefused) {
  httplib::Server server;
  server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><p>a local server</p>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  auto main = open("main");
  commands().clear();
  // A guessed key on the program's own page, even from the glue's world.
  Json guessed = run_script(*main,
                            "return JSON.parse(await window.webkit.messageHandlers.tolvy."
                            "postMessage({key: 'a'.repeat(64), cmd: 'echo', args: '{}'}));",
                            kGlueWorld)
                     .value();
  EXPECT_EQ(guessed, (Json{{"error", "call refused: not a page of the program"}}));

  // A local page, which the guard lets load: no glue, and the channel answers it nothing else.
  std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/foreign.html";
  webkit_web_view_load_uri(main->web_view(), foreign.c_str());
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(main->web_view());
    return uri != nullptr && foreign == uri && !webkit_web_view_is_loading(main->web_view());
  }));
  Json there =
      run_script(*main,
                 "return {glue: typeof window.__TOLVY__,"
                 " channel: typeof (window.webkit && window.webkit.messageHandlers.tolvy)};")
          .value();
  EXPECT_EQ(there, (Json{{"glue", "undefined"}, {"channel", "undefined"}}));
  Json reply = run_script(*main, R"(
    const handler = window.webkit.messageHandlers.tolvy;
    return JSON.parse(await handler.postMessage({key: '', cmd: 'echo', args: '{}'}));)",
                          kGlueWorld)
                   .value();
  EXPECT_EQ(reply, (Json{{"error", "call refused: not a page of the program"}}));
  EXPECT_TRUE(commands().empty());
  server.stop();
  serving.join();
}

TEST_F(ShellTest, EventsNeverReachAPageOfAnotherOriginWhileItLoads) {
  // A local page that would take the shell's events if they came its way.
  httplib::Server server;
  server.Get("/listener.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<!doctype html><script>window.got = 0; window.__TOLVY_IN__ = "
        "{event: function () { window.got++; }};</script><p>a local server</p>",
        "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  auto main = open("main");
  ASSERT_TRUE(run_script(*main, "__TOLVY__.listen('ping', () => {}); return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return main->listening.count("ping") != 0; }));
  std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/listener.html";
  webkit_web_view_load_uri(main->web_view(), foreign.c_str());
  // Events go out all through the navigation and for a while after it.
  int after_load = 0;
  for (int sent = 0; sent < 3000 && after_load < 100; ++sent) {
    shell_->emit("ping", sent);
    spin_for(std::chrono::milliseconds(5));
    const char* uri = webkit_web_view_get_uri(main->web_view());
    if (after_load > 0 ||
        (uri != nullptr && foreign == uri && !webkit_web_view_is_loading(main->web_view()))) {
      ++after_load;
    }
  }
  ASSERT_EQ(after_load, 100) << "the local page did not load";
  EXPECT_EQ(run_script(*main, "return window.got;").value(), 0);
  EXPECT_TRUE(main->listening.empty());
  server.stop();
  serving.join();
}

TEST_F(ShellTest, TheGuardKeepsTheWebViewOnItsPagesAndHandsLinksOn) {
  auto main = open("main");
  size_t before = urls_opened().size();
  ASSERT_TRUE(
      run_script(*main, "location.href = 'https://example.invalid/away?x=1'; return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return urls_opened().size() == before + 1; }));
  EXPECT_EQ(urls_opened().back(), "https://example.invalid/away?x=1");
  EXPECT_TRUE(main->on_own_page());
  EXPECT_NE(std::string(webkit_web_view_get_uri(main->web_view())).find("plain.html"),
            std::string::npos);

  // A link meant for a new window goes to the default program through the opener.
  ASSERT_TRUE(run_script(*main, "document.getElementById('blank').click(); return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return urls_opened().size() == before + 2; }));
  EXPECT_EQ(urls_opened().back(), "https://example.invalid/new");

  // A page may still show data addresses.
  webkit_web_view_load_uri(main->web_view(), "data:text/html,<p id=d>data</p>");
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(main->web_view());
    return uri != nullptr && std::string(uri).rfind("data:", 0) == 0 &&
           !webkit_web_view_is_loading(main->web_view());
  }));
}

TEST_F(ShellTest, WindowsLookOnTheScreenAsTheirSettingsSay) {
  WindowSettings banner;
  banner.width = 480;
  banner.height = 46;
  banner.decorations = false;
  banner.resizable = false;
  banner.always_on_top = true;
  banner.skip_taskbar = true;
  banner.focus = false;
  banner.visible_on_all_workspaces = true;
  auto overlay = open("overlay", "plain.html", banner);
  ASSERT_TRUE(overlay->set_logical_position(400, 34).ok());
  ASSERT_TRUE(overlay->set_ignore_cursor_events(true).ok());

  XServer x(desktop->display());
  std::optional<testing::ClientWindow> seen;
  ASSERT_TRUE(spin_until([&] {
    seen = x.find("overlay", getpid());
    return seen && seen->viewable && seen->x == 400 && seen->y == 34;
  })) << (seen ? std::to_string(seen->x) + "," + std::to_string(seen->y) : "none");
  EXPECT_EQ(seen->width, 480u);
  EXPECT_EQ(seen->height, 46u);
  EXPECT_TRUE(seen->above);
  EXPECT_FALSE(seen->focusable);
  EXPECT_EQ(seen->title, "Tolvy");
  EXPECT_EQ(x.input_rectangles(seen->id), 0);  // clicks fall through
  ASSERT_TRUE(overlay->set_ignore_cursor_events(false).ok());
  ASSERT_TRUE(spin_until([&] { return x.input_rectangles(seen->id) > 0; }));

  Result<PhysicalSize> inner = overlay->inner_size();
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(*inner, (PhysicalSize{480, 46}));
  Result<std::optional<Monitor>> monitor = overlay->current_monitor();
  ASSERT_TRUE(monitor.ok() && monitor->has_value());
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1280, 800}));

  // A close request the handler keeps only hides; any other ends the window.
  auto keep = open("keep");
  ASSERT_TRUE(spin_until([&] { return x.find("keep", getpid()).has_value(); }));
  x.request_close(x.find("keep", getpid())->id);
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(keep->gtk_window())); }));
  EXPECT_TRUE(keep->alive());
  window_events().clear();
  ASSERT_TRUE(overlay->close().ok());
  EXPECT_FALSE(overlay->alive());
  EXPECT_EQ(shell_->get_window("overlay"), nullptr);
  EXPECT_EQ(window_events().back(),
            (std::pair<std::string, WindowEvent::Kind>{"overlay", WindowEvent::Kind::kDestroyed}));
  ASSERT_TRUE(spin_until([&] { return !x.find("overlay", getpid()).has_value(); }));
}

// The toolkit's warnings while it lives, by domain and text.
class ToolkitWarnings {
 public:
  ToolkitWarnings() {
    for (const char* domain : kDomains) {
      handlers_.push_back(g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          [](const char* domain, GLogLevelFlags, const char* message, gpointer data) {
            static_cast<ToolkitWarnings*>(data)->seen.push_back(std::string(domain) + ": " +
                                                                message);
          },
          this));
    }
  }
  ~ToolkitWarnings() {
    for (size_t i = 0; i < handlers_.size(); ++i) g_log_remove_handler(kDomains[i], handlers_[i]);
  }
  std::vector<std::string> seen;

 private:
  static constexpr const char* kDomains[] = {"Gdk", "Gtk", "GLib", "GLib-GObject",
                                             "libayatana-appindicator"};
  std::vector<guint> handlers_;
};

// The text of a tooltip window of this process on the screen, if one shows.
std::optional<std::string> tooltip_shown() {
  std::optional<std::string> text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    GtkWidget* window = GTK_WIDGET(at->data);
    if (!gtk_widget_get_mapped(window) ||
        gtk_window_get_type_hint(GTK_WINDOW(window)) != GDK_WINDOW_TYPE_HINT_TOOLTIP) {
      continue;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_LABEL(child)) text = gtk_label_get_text(GTK_LABEL(child));
  }
  g_list_free(windows);
  return text;
}

// The watcher of a StatusNotifier host on the session bus, as a desktop's panel runs it: it
// takes every item that registers.
class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& bus) {
    connection_ = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable calls = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method,
           GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(args, "(&s)", &item);
            static_cast<StatusNotifierWatcher*>(data)->items.emplace_back(item);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer) -> GVariant* {
          std::string_view name(property);
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr};
    object_ = g_dbus_connection_register_object(
        connection_, "/StatusNotifierWatcher", node->interfaces[0], &calls, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    name_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                         nullptr);
  }
  ~StatusNotifierWatcher() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  std::vector<std::string> items;

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";
  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
};

TEST_F(ShellTest, TheTrayDocksQuietlyAndShowsItsMenuOnEitherButton) {
  ToolkitWarnings warnings;
  Result<std::shared_ptr<Menu>> menu = shell_->create_menu(
      {{"open", "Open Tolvy"}, {"pause", "Pause / resume recording"}, {"quit", "Quit Tolvy"}});
  ASSERT_TRUE(menu.ok()) << menu.error();
  std::vector<std::string> chosen;
  Result<std::shared_ptr<Tray>> tray =
      shell_->create_tray({"tolvy", "Tolvy", *menu,
                           [&](AppHandle&, std::string_view item) { chosen.emplace_back(item); }});
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ(shell_->tray_by_id("tolvy"), *tray);

  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (const MenuItem& item : (*tray)->menu_items())
    items.emplace_back(item.id, item.text, item.enabled);
  EXPECT_EQ(items, (std::vector<std::tuple<std::string, std::string, bool>>{
                       {"open", "Open Tolvy", true},
                       {"pause", "Pause / resume recording", true},
                       {"quit", "Quit Tolvy", true}}));
  EXPECT_TRUE((*tray)->activate("pause"));
  EXPECT_FALSE((*tray)->activate("nothing"));
  EXPECT_TRUE((*tray)->set_item_text("pause", "Paused"));
  EXPECT_EQ((*tray)->menu_items()[1].text, "Paused");
  EXPECT_FALSE((*tray)->set_item_text("nothing", "x"));
  EXPECT_EQ(chosen, std::vector<std::string>{"pause"});

  // The X11 tray host (there is no StatusNotifier host here) holds the icon.
  XServer x(desktop->display());
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(spin_until([&] { return (icon = x.tray_icon(getpid())).has_value(); }));
  for (int button : {1, 3}) {
    x.click(icon->first, icon->second, button);
    EXPECT_TRUE(spin_until([&] { return x.menu_shown(); }, std::chrono::seconds(10)))
        << "button " << button;
    x.tap({"Escape"});
    ASSERT_TRUE(spin_until([&] { return !x.menu_shown(); }));
  }
  // An item chosen in the open menu reaches the handler.
  x.click(icon->first, icon->second, 1);
  ASSERT_TRUE(spin_until([&] { return x.menu_shown(); }, std::chrono::seconds(10)));
  x.tap({"Up"});
  x.tap({"Return"});
  ASSERT_TRUE(spin_until([&] { return chosen.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(chosen.back(), "quit");
  ASSERT_TRUE(spin_until([&] { return !x.menu_shown(); }));

  // The tooltip shows while the pointer rests on the icon.
  x.point(0, 400);
  ASSERT_TRUE(spin_until([&] { return !tooltip_shown().has_value(); }, std::chrono::seconds(10)));
  x.point(icon->first, icon->second);
  ASSERT_TRUE(spin_until([&] { return tooltip_shown().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(tooltip_shown(), "Tolvy");
  x.point(0, 400);
  EXPECT_TRUE(spin_until([&] { return !tooltip_shown().has_value(); }, std::chrono::seconds(10)));

  // A StatusNotifier host that starts shows the indicator, and the X11 tray lets go of the
  // icon; once it ends, the icon docks in the X11 tray again.
  {
    StatusNotifierWatcher watcher(desktop->bus_address());
    ASSERT_TRUE(spin_until([&] { return !x.tray_icon(getpid()).has_value(); }));
    EXPECT_EQ(watcher.items.size(), 1u);
  }
  ASSERT_TRUE(spin_until([&] { return (icon = x.tray_icon(getpid())).has_value(); }));
  x.click(icon->first, icon->second, 1);
  EXPECT_TRUE(spin_until([&] { return x.menu_shown(); }, std::chrono::seconds(10)));
  x.tap({"Escape"});
  ASSERT_TRUE(spin_until([&] { return !x.menu_shown(); }));

  // A tray host that ends lets go of the icon; the next one to start holds it.
  std::optional<int> host = x.tray_host(getpid());
  ASSERT_TRUE(host.has_value());
  ASSERT_EQ(kill(*host, SIGTERM), 0);
  ASSERT_TRUE(spin_until([&] { return !x.tray_icon(getpid()).has_value(); }));
  testing::Child next_host({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                            "--width", "200", "--height", "32"},
                           desktop->environment());
  ASSERT_TRUE(spin_until([&] { return (icon = x.tray_icon(getpid())).has_value(); }));
  EXPECT_EQ(x.tray_host(getpid()), next_host.pid());
  x.click(icon->first, icon->second, 3);
  EXPECT_TRUE(spin_until([&] { return x.menu_shown(); }, std::chrono::seconds(10)));
  x.tap({"Escape"});
  ASSERT_TRUE(spin_until([&] { return !x.menu_shown(); }));

  // Docking, drawing, the menu, the tooltip and the handovers said nothing on the way.
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(warnings.seen, std::vector<std::string>{});
}

TEST_F(ShellTest, GlobalShortcutsReachTheRegisteringPage) {
  auto main = open("main");
  Json registered = run_script(*main, std::string(kSettle) + R"(
    window.got = [];
    __TOLVY__.listen('global-shortcut', (p) => window.got.push(p));
    await settle(__TOLVY__.invoke('plugin:global-shortcut|unregister_all', {}));
    return [await settle(__TOLVY__.invoke('plugin:global-shortcut|register', {shortcut: 'Alt+Space'})),
            await settle(__TOLVY__.invoke('plugin:global-shortcut|register', {shortcut: 'Alt+Space'}))];)")
                        .value();
  EXPECT_EQ(registered[0], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(registered[1]["error"], "Alt+Space is already registered");
  ASSERT_TRUE(spin_until([&] { return main->listening.count("global-shortcut") != 0; }));

  XServer x(desktop->display());
  x.key_down("Alt_L");
  x.key_down("space");
  x.key_down("space");  // held: a repeat is no second press
  x.key_up("Alt_L");    // let go of the modifier first
  x.key_up("space");
  ASSERT_TRUE(
      spin_until([&] { return run_script(*main, "return window.got.length;").value() == 2; }));
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_script(*main, "return window.got;").value(),
            (Json{{{"shortcut", "Alt+Space"}, {"state", "Pressed"}},
                  {{"shortcut", "Alt+Space"}, {"state", "Released"}}}));

  // A key another program holds is refused, as the page expects to be told.
  ASSERT_TRUE(x.grab_key("Escape", kAltMask));
  Json held = run_script(*main, std::string(kSettle) +
                                    "return await settle(__TOLVY__.invoke('plugin:global-shortcut"
                                    "|register', {shortcut: 'Alt+Escape'}));")
                  .value();
  EXPECT_EQ(held, (Json{{"ok", false},
                        {"error", "Alt+Escape is held by another program"},
                        {"type", "string"}}));
  ASSERT_TRUE(
      run_script(*main, "return __TOLVY__.invoke('plugin:global-shortcut|unregister_all', {});")
          .ok());
}

// A notification server on the session bus that writes down what it is asked to show.
class NotificationServer {
 public:
  NotificationServer() {
    static const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    owner_ = g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const char*, gpointer data) {
          auto* self = static_cast<NotificationServer*>(data);
          static const GDBusInterfaceVTable vtable = {
              [](GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<NotificationServer*>(data);
                if (std::string(method) == "Notify") {
                  const char *app, *icon, *summary, *body;
                  guint32 replaces;
                  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon,
                                &summary, &body, nullptr, nullptr, nullptr);
                  self->shown.emplace_back(summary, body);
                  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
                } else if (std::string(method) == "GetCapabilities") {
                  const char* none[] = {"body", nullptr};
                  g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
                } else {
                  g_dbus_method_invocation_return_value(
                      invocation, g_variant_new("(ssss)", "test", "tolvy", "1", "1.2"));
                }
              },
              nullptr,
              nullptr,
              {}};
          g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                            self->info_->interfaces[0], &vtable, self, nullptr,
                                            nullptr);
        },
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<NotificationServer*>(data)->ready = true;
        },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }
  bool ready = false;
  std::vector<std::pair<std::string, std::string>> shown;

 private:
  GDBusNodeInfo* info_;
  guint owner_;
};

TEST_F(ShellTest, NotificationsFromTheComponentAndTheWebApiReachTheDesktop) {
  NotificationServer server;
  ASSERT_TRUE(spin_until([&] { return server.ready; }));
  auto main = open("main");
  Json answers = run_script(*main, std::string(kSettle) + R"(
    return {
      granted: await settle(__TOLVY__.invoke('plugin:notification|is_permission_granted', {})),
      shown: await settle(__TOLVY__.invoke('plugin:notification|notify',
                                           {options: {title: 'Tolvy', body: 'Done.'}})),
      permission: Notification.permission,
    };)")
                     .value();
  EXPECT_EQ(answers["granted"], (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(answers["shown"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answers["permission"], "granted");
  ASSERT_TRUE(
      run_script(*main, "new Notification('From the page', {body: 'web'}); return 1;").ok());
  ASSERT_TRUE(spin_until([&] { return server.shown.size() == 2; }));
  EXPECT_EQ(server.shown[0], (std::pair<std::string, std::string>{"Tolvy", "Done."}));
  EXPECT_EQ(server.shown[1], (std::pair<std::string, std::string>{"From the page", "web"}));
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    desktop_ = TestDesktop::start({.tray_host = true});
    desktop = desktop_.get();
    opened_urls = desktop->install_url_recorder();
  }
  void TearDown() override {
    desktop = nullptr;
    desktop_.reset();
  }

 private:
  std::unique_ptr<TestDesktop> desktop_;
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace
}  // namespace tolvy::shell::gtk
