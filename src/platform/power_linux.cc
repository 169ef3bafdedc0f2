// Power requests through logind (an "idle" inhibitor held as a file descriptor), the lock state
// of the session from logind's LockedHint (or the desktop's screen saver), and waking the display
// through the X server.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>

#include "platform/gobject_linux.h"
#include "platform/internal/x11_errors.h"
#include "platform/power.h"
#include "platform/session_bus.h"

namespace tolvy::platform {
namespace {

// Answers come from local services; one that hangs must not hold the event loop for long.
constexpr int kCallTimeoutMs = 1000;

GDBusConnection* system_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // The shared connection ends the process when the bus goes away by default.
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

GDBusConnection* session_bus() {
  if (!session_bus_known()) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// logind's inhibitor: the request lasts while the returned descriptor is open. -1 on failure.
int take_idle_inhibitor() {
  GObjectPtr<GDBusConnection> bus(system_bus());
  if (bus == nullptr) return -1;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Tolvy", "Keeping the computer awake", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      nullptr);
  GObjectPtr<GUnixFDList> owned_fds(fds);
  int fd = -1;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply != nullptr) g_variant_unref(reply);
  return fd;
}

// A boolean answer of a method or property; none when the service does not answer.
std::optional<bool> call_bool(GDBusConnection* bus, const char* name, const char* path,
                              const char* interface, const char* method, GVariant* args,
                              bool boxed) {
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                                nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<bool> out;
  GVariant* value = g_variant_get_child_value(reply, 0);
  if (boxed && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

class LinuxPower : public Power {
 public:
  ~LinuxPower() override {
    if (inhibitor_ >= 0) close(inhibitor_);
  }

  void set_keep_awake(bool on) override {
    if (on && inhibitor_ < 0) inhibitor_ = take_idle_inhibitor();
    if (!on && inhibitor_ >= 0) {
      close(inhibitor_);
      inhibitor_ = -1;
    }
  }

  void wake_display() override {
    // A request the server refuses (DPMS on a display that has it but cannot switch) must not
    // end the program, which is what Xlib's own error handler does.
    install_x_error_handler();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    bool broken = false;
    watch_connection(display, &broken);
    XResetScreenSaver(display);
    int event_base = 0, error_base = 0;
    if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display)) {
      DPMSForceLevel(display, DPMSModeOn);
    }
    int opcode = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &opcode, &event_base, &major, &minor)) {
      XTestFakeRelativeMotionEvent(display, 1, 0, CurrentTime);
      XTestFakeRelativeMotionEvent(display, -1, 0, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
  }

  bool screen_locked() override {
    if (GObjectPtr<GDBusConnection> bus{system_bus()}) {
      std::optional<bool> locked =
          call_bool(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                    "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), true);
      if (locked) return *locked;
    }
    // Without logind, desktops that lock through their screen saver report it there.
    if (GObjectPtr<GDBusConnection> bus{session_bus()}) {
      std::optional<bool> active =
          call_bool(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver", "GetActive", nullptr, false);
      if (active) return *active;
    }
    return false;
  }

 private:
  int inhibitor_ = -1;  // the open inhibitor while keep-awake is on
};

}  // namespace

std::unique_ptr<Power> Power::create() { return std::make_unique<LinuxPower>(); }

}  // namespace tolvy::platform
