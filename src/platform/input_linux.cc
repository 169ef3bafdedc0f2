// Input through the XTest extension of the X server: fake key, button and motion events, as if
// they came from the real devices. A character that the keyboard layout lacks is typed on a
// spare keycode (one the layout leaves empty) that is mapped to it for the time being.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "platform/input.h"
#include "platform/internal/x11_errors.h"

namespace tolvy::platform {
namespace {

Failure refused(const std::string& reason) {
  return fail("simulating input failed: (" + reason + ")");
}

// The spare keycodes that are mapped to a character now, for the whole process: a key held by
// one job is released by another, and the mapping is taken back after the receiving program
// has had time to read it.
struct SpareKeys {
  std::mutex mutex;
  std::map<KeySym, KeyCode> mapped;
};

SpareKeys& spare_keys() {
  static SpareKeys keys;
  return keys;
}

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::kNone:
      return NoSymbol;
    case NamedKey::kControl:
      return XK_Control_L;
    case NamedKey::kShift:
      return XK_Shift_L;
    case NamedKey::kAlt:
      return XK_Alt_L;
    case NamedKey::kMeta:
      return XK_Super_L;
    case NamedKey::kReturn:
      return XK_Return;
    case NamedKey::kTab:
      return XK_Tab;
    case NamedKey::kEscape:
      return XK_Escape;
    case NamedKey::kSpace:
      return XK_space;
    case NamedKey::kBackspace:
      return XK_BackSpace;
    case NamedKey::kDelete:
      return XK_Delete;
    case NamedKey::kHome:
      return XK_Home;
    case NamedKey::kEnd:
      return XK_End;
    case NamedKey::kPageUp:
      return XK_Prior;
    case NamedKey::kPageDown:
      return XK_Next;
    case NamedKey::kUp:
      return XK_Up;
    case NamedKey::kDown:
      return XK_Down;
    case NamedKey::kLeft:
      return XK_Left;
    case NamedKey::kRight:
      return XK_Right;
    default:
      return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::kF1));
  }
}

// A key as the server knows it, and whether its character needs Shift.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

class XInputDevice : public InputDevice {
 public:
  explicit XInputDevice(Display* display) : display_(display) {
    watch_connection(display_, &broken_);
    root_ = DefaultRootWindow(display_);
  }
  ~XInputDevice() override { XCloseDisplay(display_); }

  Result<void> key(Key key, Press press) override {
    if (broken_) return lost();
    Result<Stroke> stroke = key.named == NamedKey::kNone ? character_stroke(key.character)
                                                         : keysym_stroke(named_keysym(key.named));
    if (!stroke) return stroke.failure();
    send_key(stroke->code, press);
    return sync();
  }

  Result<void> text(std::string_view text) override {
    if (broken_) return lost();
    // Every key is found before anything is sent: a character that cannot be typed sends none.
    std::vector<Stroke> strokes;
    for (char32_t c : to_utf32(text)) {
      Result<Stroke> stroke = c == U'\n'   ? keysym_stroke(XK_Return)
                              : c == U'\t' ? keysym_stroke(XK_Tab)
                                           : character_stroke(c);
      if (!stroke) return stroke.failure();
      strokes.push_back(*stroke);
    }
    std::optional<KeyCode> shift;
    for (const Stroke& stroke : strokes) {
      if (stroke.shift && !shift) {
        Result<Stroke> shift_key = keysym_stroke(XK_Shift_L);
        if (!shift_key) return shift_key.failure();
        shift = shift_key->code;
      }
      if (stroke.shift) XTestFakeKeyEvent(display_, *shift, True, CurrentTime);
      send_key(stroke.code, Press::kClick);
      if (stroke.shift) XTestFakeKeyEvent(display_, *shift, False, CurrentTime);
    }
    return sync();
  }

  Result<void> button(Button button, Press press) override {
    if (broken_) return lost();
    unsigned number = button == Button::kLeft ? 1 : button == Button::kMiddle ? 2 : 3;
    if (press != Press::kRelease) XTestFakeButtonEvent(display_, number, True, CurrentTime);
    if (press != Press::kPress) XTestFakeButtonEvent(display_, number, False, CurrentTime);
    return sync();
  }

  Result<void> move_to(Point point) override {
    if (broken_) return lost();
    XTestFakeMotionEvent(display_, -1, point.x, point.y, CurrentTime);
    return sync();
  }

  Result<void> scroll(int32_t units, Axis axis) override {
    if (broken_) return lost();
    // The core protocol's wheel is four buttons, one click a notch.
    unsigned number = axis == Axis::kVertical ? (units > 0 ? 4 : 5) : (units > 0 ? 7 : 6);
    int64_t notches = (units < 0 ? -int64_t{units} : int64_t{units}) / 120;
    for (int64_t i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(display_, number, True, CurrentTime);
      XTestFakeButtonEvent(display_, number, False, CurrentTime);
    }
    return sync();
  }

  Result<Point> pointer_position() override {
    if (broken_) return lost();
    Window root = None, child = None;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    x_error_code = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &x, &y, &window_x, &window_y, &mask) ||
        x_error_code != 0 || broken_) {
      return refused("could not get the current mouse location");
    }
    return Point{x, y};
  }

  Result<void> restore_keyboard() override {
    if (broken_) return lost();
    SpareKeys& spares = spare_keys();
    std::lock_guard lock(spares.mutex);
    for (const auto& [keysym, code] : spares.mapped) {
      // Another program (or a layout switch) may have mapped the key since: leave it then.
      if (first_keysym(code) != keysym) continue;
      std::vector<KeySym> empty(static_cast<size_t>(keysyms_per_code()), NoSymbol);
      XChangeKeyboardMapping(display_, code, keysyms_per_code(), empty.data(), 1);
    }
    spares.mapped.clear();
    return sync();
  }

 private:
  static Failure lost() { return refused("the display connection was lost"); }

  void send_key(KeyCode code, Press press) {
    if (press != Press::kRelease) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    if (press != Press::kPress) XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }

  // Waits until the server has handled everything sent; the first error of the batch fails it.
  Result<void> sync() {
    x_error_code = 0;
    XSync(display_, False);
    if (broken_) return lost();
    if (x_error_code != 0) {
      char text[256] = {0};
      XGetErrorText(display_, x_error_code, text, sizeof text);
      return refused(text);
    }
    return {};
  }

  int keysyms_per_code() {
    if (per_code_ == 0) {
      int min = 0, max = 0;
      XDisplayKeycodes(display_, &min, &max);
      KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), 1, &per_code_);
      if (syms != nullptr) XFree(syms);
      if (per_code_ <= 0) per_code_ = 2;
    }
    return per_code_;
  }

  // The first keysym the server maps to `code` now (never a cached copy).
  KeySym first_keysym(KeyCode code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, code, 1, &per);
    if (syms == nullptr) return NoSymbol;
    KeySym first = per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  // The keysyms of the current layout group, with the keycode and level that give each.
  void load_layout() {
    if (layout_loaded_) return;
    layout_loaded_ = true;
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    XkbStateRec state{};
    unsigned group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    for (int code = min; code <= max; ++code) {
      for (unsigned g : {group, 0u}) {
        bool found = false;
        for (int level = 0; level < 2; ++level) {
          KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), g, level);
          if (sym == NoSymbol) continue;
          found = true;
          // The first key that gives it, but one without Shift before one with it.
          auto [it, added] = layout_.emplace(sym, Stroke{static_cast<KeyCode>(code), level == 1});
          if (!added && it->second.shift && level == 0)
            it->second = {static_cast<KeyCode>(code), false};
        }
        if (found || g == 0) break;  // a key with fewer groups wraps to its first
      }
    }
  }

  Result<Stroke> keysym_stroke(KeySym keysym) {
    load_layout();
    if (auto it = layout_.find(keysym); it != layout_.end()) return it->second;
    return spare_stroke(keysym);
  }

  Result<Stroke> character_stroke(char32_t c) {
    if (c == 0) return fail("you tried to simulate invalid input: (a null character)");
    KeySym keysym = xkb_utf32_to_keysym(c);
    if (keysym == NoSymbol) keysym = 0x01000000 | c;  // the Unicode keysym of the character
    return keysym_stroke(keysym);
  }

  // A spare keycode mapped to `keysym` on both levels, so Shift makes no difference.
  Result<Stroke> spare_stroke(KeySym keysym) {
    SpareKeys& spares = spare_keys();
    std::lock_guard lock(spares.mutex);
    if (auto it = spares.mapped.find(keysym); it != spares.mapped.end()) {
      if (first_keysym(it->second) == keysym) return Stroke{it->second, false};
      spares.mapped.erase(it);
    }
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return refused("the keyboard mapping could not be read");
    std::optional<KeyCode> spare;
    // From the top: the low keycodes are the ones layouts and devices fill first.
    for (int code = max; code >= min && !spare; --code) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = syms[(code - min) * per + i] == NoSymbol;
      bool ours = false;
      for (const auto& entry : spares.mapped) ours = ours || entry.second == code;
      if (empty && !ours) spare = static_cast<KeyCode>(code);
    }
    XFree(syms);
    if (!spare) return refused("no spare key is left to type the character on");
    std::vector<KeySym> mapping(static_cast<size_t>(per), NoSymbol);
    mapping[0] = keysym;
    if (per > 1) mapping[1] = keysym;
    x_error_code = 0;
    XChangeKeyboardMapping(display_, *spare, per, mapping.data(), 1);
    XSync(display_, False);
    if (broken_) return lost();
    if (x_error_code != 0) return refused("the keyboard mapping could not be changed");
    spares.mapped.emplace(keysym, *spare);
    return Stroke{*spare, false};
  }

  Display* display_;
  Window root_;
  bool broken_ = false;
  int per_code_ = 0;
  bool layout_loaded_ = false;
  std::unordered_map<KeySym, Stroke> layout_;
};

}  // namespace

Result<std::unique_ptr<InputDevice>> open_input_device() {
  install_x_error_handler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return refused("no display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return refused("the display has no XTest extension");
  }
  return std::unique_ptr<InputDevice>(std::make_unique<XInputDevice>(display));
}

}  // namespace tolvy::platform
