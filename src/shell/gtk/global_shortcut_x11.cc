#include "shell/gtk/global_shortcut_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "base/text.h"
#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace {

// Key names of the page's accelerators that differ from X's keysym names.
std::optional<std::string> keysym_name(std::string_view key) {
  static const std::map<std::string, std::string> kNames = {
      {"space", "space"},         {"escape", "Escape"},  {"esc", "Escape"},
      {"enter", "Return"},        {"return", "Return"},  {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},  {"insert", "Insert"},
      {"home", "Home"},           {"end", "End"},        {"pageup", "Prior"},
      {"pagedown", "Next"},       {"up", "Up"},          {"down", "Down"},
      {"left", "Left"},           {"right", "Right"},    {"arrowup", "Up"},
      {"arrowdown", "Down"},      {"arrowleft", "Left"}, {"arrowright", "Right"},
      {"plus", "plus"},           {"minus", "minus"},    {"comma", "comma"},
      {"period", "period"},       {"slash", "slash"},
  };
  std::string name = ascii_lower(key);
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
  if (name.size() >= 2 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

struct Grab {
  Shortcut shortcut;
  std::string text;    // as the page registered it
  std::string window;  // the registering page's window
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  bool pressed = false;
};

class GlobalShortcuts final : public Component {
 public:
  ~GlobalShortcuts() override {
    if (filtering_) gdk_window_remove_filter(nullptr, on_event, this);
  }

  std::string_view name() const override { return "global-shortcut"; }

  Result<void> init(AppHandle& app) override {
    app_ = &app;
    return {};
  }

  bool call(ComponentCall& call) override {
    const std::string& op = call.operation;
    if (op == "unregister_all") {
      while (!grabs_.empty()) ungrab(grabs_.begin()->first);
      call.reply.answer(Json());
      return true;
    }
    if (op != "register" && op != "unregister" && op != "is_registered") return false;
    std::vector<std::string> texts;
    if (auto it = call.args.find("shortcut"); it != call.args.end() && it->is_string()) {
      texts.push_back(it->get<std::string>());
    }
    if (auto it = call.args.find("shortcuts"); it != call.args.end() && it->is_array()) {
      for (const Json& item : *it) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
      }
    }
    if (texts.empty()) {
      call.reply.answer(fail("a shortcut is needed"));
      return true;
    }
    std::vector<Shortcut> shortcuts;
    for (const std::string& text : texts) {
      Result<Shortcut> parsed = parse_shortcut(text);
      if (!parsed) {
        call.reply.answer(parsed.failure());
        return true;
      }
      shortcuts.push_back(*parsed);
    }
    if (op == "is_registered") {
      call.reply.answer(Json(grabs_.count(shortcuts[0].canonical()) != 0));
      return true;
    }
    if (op == "unregister") {
      for (const Shortcut& shortcut : shortcuts) ungrab(shortcut.canonical());
      call.reply.answer(Json());
      return true;
    }
    std::string window = call.window ? call.window->label() : "";
    for (size_t i = 0; i < shortcuts.size(); ++i) {
      Result<void> grabbed = grab(shortcuts[i], texts[i], window);
      if (!grabbed) {
        call.reply.answer(grabbed.failure());
        return true;
      }
    }
    call.reply.answer(Json());
    return true;
  }

 private:
  Display* display() const {
    GdkDisplay* gdk = gdk_display_get_default();
    return gdk != nullptr && GDK_IS_X11_DISPLAY(gdk) ? GDK_DISPLAY_XDISPLAY(gdk) : nullptr;
  }

  // Every combination of Caps Lock, Num Lock and Scroll Lock with the shortcut's modifiers.
  std::vector<unsigned> lock_variants(Display* x) const {
    unsigned num_lock = 0, scroll_lock = 0;
    XModifierKeymap* map = XGetModifierMapping(x);
    KeyCode num = XKeysymToKeycode(x, XK_Num_Lock), scroll = XKeysymToKeycode(x, XK_Scroll_Lock);
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
        if (code != 0 && code == num) num_lock = 1u << modifier;
        if (code != 0 && code == scroll) scroll_lock = 1u << modifier;
      }
    }
    XFreeModifiermap(map);
    std::vector<unsigned> locks{0, LockMask};
    for (unsigned extra : {num_lock, scroll_lock}) {
      if (extra == 0) continue;
      size_t n = locks.size();
      for (size_t i = 0; i < n; ++i) locks.push_back(locks[i] | extra);
    }
    return locks;
  }

  Result<void> grab(const Shortcut& shortcut, const std::string& text, const std::string& window) {
    std::string id = shortcut.canonical();
    if (grabs_.count(id) != 0) return fail(text + " is already registered");
    Display* x = display();
    if (x == nullptr) return fail("global shortcuts need the X11 display");
    KeySym sym = XStringToKeysym(shortcut.key.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
    if (code == 0) return fail("the key of " + text + " is not on this keyboard");
    unsigned modifiers = (shortcut.shift ? ShiftMask : 0) | (shortcut.control ? ControlMask : 0) |
                         (shortcut.alt ? Mod1Mask : 0) | (shortcut.super ? Mod4Mask : 0);
    if (!filtering_) {
      // Held keys repeat as presses alone, without a release between them.
      XkbSetDetectableAutoRepeat(x, True, nullptr);
      gdk_window_add_filter(nullptr, on_event, this);
      filtering_ = true;
    }
    GdkDisplay* gdk = gdk_display_get_default();
    ::Window root = DefaultRootWindow(x);
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned locks : lock_variants(x)) {
      XGrabKey(x, code, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(gdk) != 0) {
      // Another program holds the key: nothing of ours may stay grabbed.
      gdk_x11_display_error_trap_push(gdk);
      for (unsigned locks : lock_variants(x)) XUngrabKey(x, code, modifiers | locks, root);
      gdk_x11_display_error_trap_pop_ignored(gdk);
      return fail(text + " is held by another program");
    }
    grabs_[id] = Grab{shortcut, text, window, code, modifiers, false};
    return {};
  }

  void ungrab(const std::string& id) {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    Display* x = display();
    if (x != nullptr) {
      GdkDisplay* gdk = gdk_display_get_default();
      gdk_x11_display_error_trap_push(gdk);
      for (unsigned locks : lock_variants(x)) {
        XUngrabKey(x, it->second.keycode, it->second.modifiers | locks, DefaultRootWindow(x));
      }
      gdk_x11_display_error_trap_pop_ignored(gdk);
    }
    grabs_.erase(it);
  }

  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GlobalShortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (auto& [id, grab] : self->grabs_) {
      if (grab.keycode != key.keycode) continue;
      if (event->type == KeyPress) {
        if ((key.state & kRelevant) != grab.modifiers) continue;
        if (grab.pressed) return GDK_FILTER_REMOVE;  // a repeat while held
        grab.pressed = true;
        self->send(grab, "Pressed");
        return GDK_FILTER_REMOVE;
      }
      // The modifiers may be let go before the key: the release belongs to the pressed grab.
      if (!grab.pressed) continue;
      grab.pressed = false;
      self->send(grab, "Released");
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  void send(const Grab& grab, const char* state) {
    app_->emit_to(grab.window, "global-shortcut", Json{{"shortcut", grab.text}, {"state", state}});
  }

  AppHandle* app_ = nullptr;
  std::map<std::string, Grab> grabs_;
  bool filtering_ = false;
};

}  // namespace

std::string Shortcut::canonical() const {
  std::string out;
  if (shift) out += "shift+";
  if (control) out += "control+";
  if (alt) out += "alt+";
  if (super) out += "super+";
  return out + ascii_lower(key);
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    std::string part(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const Failure bad = fail("the shortcut " + std::string(text) + " cannot be read");
  if (parts.empty() || parts.back().empty()) return bad;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = ascii_lower(parts[i]);
    if (modifier == "shift") {
      out.shift = true;
    } else if (modifier == "ctrl" || modifier == "control" || modifier == "commandorcontrol" ||
               modifier == "cmdorctrl") {
      out.control = true;
    } else if (modifier == "alt" || modifier == "option") {
      out.alt = true;
    } else if (modifier == "super" || modifier == "meta" || modifier == "cmd" ||
               modifier == "command") {
      out.super = true;
    } else {
      return bad;
    }
  }
  std::optional<std::string> key = keysym_name(parts.back());
  if (!key) return bad;
  out.key = *key;
  return out;
}

}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> global_shortcut_component() {
  return std::make_unique<gtk::GlobalShortcuts>();
}
}  // namespace tolvy::shell
