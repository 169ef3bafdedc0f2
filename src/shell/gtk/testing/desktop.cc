#include "shell/gtk/testing/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/virtual_desktop.h"

extern char** environ;

namespace tolvy::testing {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "test desktop: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Spawns argv with the environment and `keep` (a descriptor the child writes to) as fd 3.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int keep = -1, const fs::path& output = {}) {
  std::vector<std::string> vars;
  for (const std::string& entry : current_environment()) {
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) vars.push_back(entry);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, 3);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that stopping it stops what it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) give_up("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

void stop_pid(int pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Display* x(void* display) { return static_cast<Display*>(display); }

std::optional<std::vector<unsigned char>> property(Display* d, ::Window w, const char* name,
                                                   Atom type, int* format = nullptr,
                                                   unsigned long* count = nullptr) {
  Atom actual = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual,
                         &actual_format, &items, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  size_t unit = actual_format == 32 ? sizeof(long) : actual_format / 8;
  std::vector<unsigned char> out(data, data + items * unit);
  XFree(data);
  if (format != nullptr) *format = actual_format;
  if (count != nullptr) *count = items;
  return out;
}

std::vector<long> longs(Display* d, ::Window w, const char* name, Atom type) {
  unsigned long count = 0;
  auto bytes = property(d, w, name, type, nullptr, &count);
  std::vector<long> out;
  if (!bytes) return out;
  out.resize(count);
  std::memcpy(out.data(), bytes->data(), count * sizeof(long));
  return out;
}

std::string text(Display* d, ::Window w, const char* name, Atom type) {
  auto bytes = property(d, w, name, type);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<TestDesktop> TestDesktop::start(Options options) {
  std::unique_ptr<TestDesktop> desktop(new TestDesktop());
  desktop->folder_ = std::make_unique<TempFolder>("tolvy-desktop");
  desktop->home_ = desktop->folder_->path();
  for (const char* sub : {".local/share", ".config", ".cache", "runtime"}) {
    fs::create_directories(desktop->home_ / sub);
  }
  fs::permissions(desktop->home_ / "runtime", fs::perms::owner_all);
  // What the desktop's programs inherit, and the shell run in this process too.
  desktop->enter();

  Result<std::unique_ptr<platform::VirtualDesktop>> x = platform::VirtualDesktop::start(
      {static_cast<uint32_t>(options.width), static_cast<uint32_t>(options.height), false});
  if (!x) give_up(x.error());
  desktop->x_ = std::move(*x);
  desktop->display_ = desktop->x_->display();
  // A bus that starts the services programs ask for, as a desktop session's does; they see
  // this display.
  Result<std::unique_ptr<PrivateBus>> bus =
      PrivateBus::start(desktop->home_ / "bus", {.services = true});
  if (!bus) give_up(bus.error());
  desktop->bus_ = std::move(*bus);
  desktop->enter();

  // A window manager without key bindings of its own: the tests' global shortcuts stay free.
  fs::path rc = desktop->home_ / "openbox-rc.xml";
  std::ofstream(rc) << "<?xml version=\"1.0\"?>\n"
                       "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                       "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
                       "  <keyboard></keyboard>\n"
                       "</openbox_config>\n";
  if (!desktop->x_->spawn({"openbox", "--sm-disable", "--config-file", rc.string()})) {
    give_up("openbox did not start");
  }
  Display* d = XOpenDisplay(desktop->display_.c_str());
  if (d == nullptr) give_up("cannot open " + desktop->display_);
  if (!wait_until([&] {
        return !longs(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
      })) {
    give_up("openbox did not start");
  }
  if (options.tray_host) {
    if (!desktop->x_->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                             "--width", "200", "--height", "32"})) {
      give_up("trayer did not start");
    }
    Atom tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    if (!wait_until([&] { return XGetSelectionOwner(d, tray) != None; })) {
      give_up("trayer did not start");
    }
  }
  XCloseDisplay(d);
  return desktop;
}

TestDesktop::~TestDesktop() {
  x_.reset();  // the programs, then the server
  bus_.reset();
}

std::map<std::string, std::string> TestDesktop::environment() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : ""},
          {"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
          {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""}};
}

void TestDesktop::enter() const {
  for (const auto& [name, value] : environment()) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

fs::path TestDesktop::install_url_recorder() const {
  fs::path log = home_ / "opened-urls.txt";
  fs::path script = home_ / "record-url.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home_ / ".local/share/applications");
  std::ofstream(home_ / ".local/share/applications/url-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(home_ / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\n"
         "x-scheme-handler/https=url-recorder.desktop\n"
         "x-scheme-handler/mailto=url-recorder.desktop\n";
  return log;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output)
    : pid_(spawn(argv, env, -1, output)) {}

Child::~Child() { stop(); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void Child::stop() {
  if (status_ || pid_ <= 0) return;
  stop_pid(pid_);
  status_ = -1;
}

XServer::XServer(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) give_up("cannot open " + display);
  XSetErrorHandler(ignore_errors);
}

XServer::~XServer() { XCloseDisplay(x(display_)); }

std::vector<ClientWindow> XServer::clients() {
  Display* d = x(display_);
  XSync(d, False);
  std::vector<ClientWindow> out;
  ::Window root = DefaultRootWindow(d);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  for (long id : longs(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    ClientWindow window;
    window.id = static_cast<unsigned long>(id);
    window.role = text(d, window.id, "WM_WINDOW_ROLE", XA_STRING);
    window.title = text(d, window.id, "_NET_WM_NAME", utf8);
    std::vector<long> pid = longs(d, window.id, "_NET_WM_PID", XA_CARDINAL);
    window.pid = pid.empty() ? 0 : static_cast<int>(pid[0]);
    for (long state : longs(d, window.id, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(state) == above) window.above = true;
    }
    XWMHints* hints = XGetWMHints(d, window.id);
    if (hints != nullptr) {
      if (hints->flags & InputHint) window.focusable = hints->input != False;
      XFree(hints);
    }
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window.id, &attributes)) continue;
    window.viewable = attributes.map_state == IsViewable;
    window.inner_width = static_cast<unsigned>(attributes.width);
    window.inner_height = static_cast<unsigned>(attributes.height);
    int rx = 0, ry = 0;
    ::Window child;
    XTranslateCoordinates(d, window.id, root, 0, 0, &rx, &ry, &child);
    std::vector<long> extents = longs(d, window.id, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    long left = 0, right = 0, top = 0, bottom = 0;
    if (extents.size() == 4) {
      left = extents[0];
      right = extents[1];
      top = extents[2];
      bottom = extents[3];
    }
    window.x = rx - static_cast<int>(left);
    window.y = ry - static_cast<int>(top);
    window.width = window.inner_width + static_cast<unsigned>(left + right);
    window.height = window.inner_height + static_cast<unsigned>(top + bottom);
    out.push_back(window);
  }
  return out;
}

std::optional<ClientWindow> XServer::find(const std::string& role, int pid) {
  for (const ClientWindow& window : clients()) {
    if (window.role == role && (pid == 0 || window.pid == pid)) return window;
  }
  return std::nullopt;
}

WorkArea XServer::work_area() {
  Display* d = x(display_);
  std::vector<long> area = longs(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() < 4) {
    return {0, 0, static_cast<unsigned>(DisplayWidth(d, 0)),
            static_cast<unsigned>(DisplayHeight(d, 0))};
  }
  return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<unsigned>(area[2]),
          static_cast<unsigned>(area[3])};
}

unsigned long XServer::active_window() {
  Display* d = x(display_);
  std::vector<long> active = longs(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : static_cast<unsigned long>(active[0]);
}

void XServer::request_close(unsigned long window) {
  Display* d = x(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager or a tool, not the application itself
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(d);
}

bool XServer::screenshot(const fs::path& png) {
  Display* d = x(display_);
  ::Window root = DefaultRootWindow(d);
  int width = DisplayWidth(d, 0), height = DisplayHeight(d, 0);
  XImage* image = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      unsigned long pixel = XGetPixel(image, column, row);
      guchar* out = pixels + row * stride + column * 3;
      out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
      out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
      out[2] = static_cast<guchar>(pixel & 0xff);
    }
  }
  XDestroyImage(image);
  bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

void XServer::key_down(const std::string& key) {
  Display* d = x(display_);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(key.c_str())), True, CurrentTime);
  XFlush(d);
}

void XServer::key_up(const std::string& key) {
  Display* d = x(display_);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(key.c_str())), False, CurrentTime);
  XFlush(d);
}

void XServer::tap(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) key_down(key);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) key_up(*it);
}

void XServer::point(int at_x, int at_y) {
  Display* d = x(display_);
  XTestFakeMotionEvent(d, -1, at_x, at_y, CurrentTime);
  XFlush(d);
}

void XServer::click(int at_x, int at_y, int button) {
  Display* d = x(display_);
  XTestFakeMotionEvent(d, -1, at_x, at_y, CurrentTime);
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
  XFlush(d);
}

bool XServer::grab_key(const std::string& key, unsigned modifiers) {
  Display* d = x(display_);
  XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym(key.c_str())), modifiers, DefaultRootWindow(d),
           False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  return true;
}

namespace {
void collect(Display* d, ::Window w, std::vector<::Window>& out) {
  ::Window root, parent;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(children[i]);
    collect(d, children[i], out);
  }
  if (children != nullptr) XFree(children);
}

// The bits of a resource number that one client chooses; the others tell the client.
unsigned long resource_mask(Display* d) {
  static const unsigned long mask = [&] {
    xcb_connection_t* c = xcb_connect(DisplayString(d), nullptr);
    unsigned long found = xcb_connection_has_error(c) ? 0 : xcb_get_setup(c)->resource_id_mask;
    xcb_disconnect(c);
    return found;
  }();
  return mask;
}

// The parent of a window; none for the root window or a window that is gone.
::Window parent_of(Display* d, ::Window w) {
  ::Window root, parent = None;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return None;
  if (children != nullptr) XFree(children);
  return parent;
}

// The icon of a process of `pid` that the tray host holds: a small viewable window of that
// process inside a window the tray host's own client made.
::Window docked_icon(Display* d, int pid) {
  XSync(d, False);
  ::Window tray = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False));
  unsigned long mask = resource_mask(d);
  if (tray == None || mask == 0) return None;
  ::Window root = DefaultRootWindow(d);
  std::vector<::Window> all;
  collect(d, root, all);
  for (::Window w : all) {
    std::vector<long> owner = longs(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (owner.empty() || owner[0] != pid) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) continue;
    if (attributes.width > 64 || attributes.height > 64) continue;
    for (::Window at = parent_of(d, w); at != None && at != root; at = parent_of(d, at)) {
      if ((at & ~mask) == (tray & ~mask)) return w;
    }
  }
  return None;
}
}  // namespace

std::optional<std::pair<int, int>> XServer::tray_icon(int pid) {
  Display* d = x(display_);
  ::Window icon = docked_icon(d, pid);
  XWindowAttributes attributes{};
  if (icon == None || !XGetWindowAttributes(d, icon, &attributes)) return std::nullopt;
  int rx = 0, ry = 0;
  ::Window child;
  XTranslateCoordinates(d, icon, DefaultRootWindow(d), attributes.width / 2, attributes.height / 2,
                        &rx, &ry, &child);
  return std::make_pair(rx, ry);
}

std::optional<int> XServer::tray_host(int pid) {
  Display* d = x(display_);
  ::Window root = DefaultRootWindow(d);
  ::Window icon = docked_icon(d, pid);
  for (::Window at = icon == None ? None : parent_of(d, icon); at != None && at != root;
       at = parent_of(d, at)) {
    std::vector<long> host = longs(d, at, "_NET_WM_PID", XA_CARDINAL);
    if (!host.empty() && host[0] != pid) return static_cast<int>(host[0]);
  }
  return std::nullopt;
}

bool XServer::menu_shown() {
  Display* d = x(display_);
  XSync(d, False);
  Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  Atom dropdown = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  ::Window root, parent;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
  bool shown = false;
  for (unsigned i = 0; i < count && !shown; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || !attributes.override_redirect) continue;
    for (long type : longs(d, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (static_cast<Atom>(type) == menu || static_cast<Atom>(type) == dropdown) shown = true;
    }
  }
  if (children != nullptr) XFree(children);
  return shown;
}

int XServer::input_rectangles(unsigned long window) {
  Display* d = x(display_);
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  if (rectangles != nullptr) XFree(rectangles);
  return count;
}

}  // namespace tolvy::testing
