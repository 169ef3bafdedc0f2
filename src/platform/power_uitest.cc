// Power requests and the lock state against a stand-in logind on a private bus, which the
// program reaches as its system bus; and waking the display of an Xvfb server.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "platform/power.h"
#include "platform/testing/private_bus.h"
#include "platform/virtual_desktop.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

const char* kLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
  </interface>
</node>)";

// The parts of logind the program asks: Inhibit, which hands out one end of a pipe whose other
// end the test watches, and the LockedHint of the caller's session.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : watched_) close(fd);
  }

  std::atomic<bool> locked{false};

  // The arguments of each Inhibit call and the read end of the pipe it handed out.
  struct Call {
    std::string what, who, why, mode;
    int watch;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
    static const GDBusInterfaceVTable manager = {&FakeLogind::on_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session = {nullptr, &FakeLogind::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &manager,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/auto",
                                      node->interfaces[1], &session, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (pipe(ends) != 0) return;
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, ends[1], nullptr);
    close(ends[1]);  // the list holds its own copy, handed over with the answer
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode, ends[0]});
      self->watched_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer data) {
    return g_variant_new_boolean(static_cast<FakeLogind*>(data)->locked.load());
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<Call> calls_;
  std::vector<int> watched_;
};

// Whether every holder of the pipe's other end has closed it.
bool released(int watch) {
  pollfd fd{watch, POLLIN, 0};
  return poll(&fd, 1, 1000) == 1 && (fd.revents & POLLHUP);
}

class LogindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<tolvy::testing::TempFolder>("tolvy-logind");
    auto bus = tolvy::testing::PrivateBus::start(*folder_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(*bus);
    address_ = bus_->address();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    logind_ = std::make_unique<FakeLogind>(address_);
  }
  static void TearDownTestSuite() {
    logind_.reset();
    bus_.reset();
    folder_.reset();
  }

  static inline std::unique_ptr<tolvy::testing::TempFolder> folder_;
  static inline std::string address_;
  static inline std::unique_ptr<tolvy::testing::PrivateBus> bus_;
  static inline std::unique_ptr<FakeLogind> logind_;
};

TEST_F(LogindTest, KeepAwakeHoldsAnIdleInhibitorUntilTurnedOff) {
  std::unique_ptr<Power> power = Power::create();
  power->set_keep_awake(true);
  power->set_keep_awake(true);  // already held: no second request
  auto calls = logind_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "idle");
  EXPECT_EQ(calls[0].who, "Tolvy");
  EXPECT_EQ(calls[0].mode, "block");
  pollfd held{calls[0].watch, POLLIN, 0};
  EXPECT_EQ(poll(&held, 1, 100), 0);  // still held

  power->set_keep_awake(false);
  EXPECT_TRUE(released(calls[0].watch));
  power->set_keep_awake(false);
  power->set_keep_awake(true);
  ASSERT_EQ(logind_->calls().size(), 2u);
  power.reset();  // the request ends with the program
  EXPECT_TRUE(released(logind_->calls()[1].watch));
}

TEST_F(LogindTest, ScreenLockedFollowsTheSessionsLockedHint) {
  std::unique_ptr<Power> power = Power::create();
  logind_->locked = false;
  EXPECT_FALSE(power->screen_locked());
  logind_->locked = true;
  EXPECT_TRUE(power->screen_locked());
  logind_->locked = false;
  EXPECT_FALSE(power->screen_locked());
}

class DisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = VirtualDesktop::start({});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<VirtualDesktop> server_;
};

TEST_F(DisplayTest, WakeResetsTheIdleTimeAndLeavesThePointerWhereItWas) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window root = DefaultRootWindow(display);
  XWarpPointer(display, None, root, 0, 0, 0, 0, 640, 400);
  XSync(display, False);
  std::this_thread::sleep_for(700ms);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(display, root, info);
  EXPECT_GE(info->idle, 600u);

  Power::create()->wake_display();

  XScreenSaverQueryInfo(display, root, info);
  EXPECT_LT(info->idle, 500u);
  Window child, root_back;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  XQueryPointer(display, root, &root_back, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 400);
  XFree(info);
  XCloseDisplay(display);
}

TEST_F(DisplayTest, WakeWithoutADisplayDoesNothing) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window root = DefaultRootWindow(display);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  std::this_thread::sleep_for(700ms);
  {
    tolvy::testing::ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    Power::create()->wake_display();
  }

  // Nothing reached the server: it has been idle all along.
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(display, root, info);
  EXPECT_GE(info->idle, 600u);
  XFree(info);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tolvy::platform
