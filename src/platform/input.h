// Simulated keyboard and mouse input, as if the user pressed the keys and moved the mouse.
//
// Every call that produces input sends its events to the system in one batch. Errors read
// "simulating input failed: ({reason})" when the system refused the input, and
// "you tried to simulate invalid input: ({reason})" when the input cannot be expressed.
//
// Thread: one thread at a time per device; the program uses them on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

enum class NamedKey : uint8_t {
  kNone,  // a character key (Key::character)
  kControl,
  kShift,
  kAlt,
  kMeta,  // the left Windows / Super key
  kReturn,
  kTab,
  kEscape,
  kSpace,
  kBackspace,
  kDelete,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kUp,
  kDown,
  kLeft,
  kRight,
  kF1,  // kF1 + n is F(n + 1), up to kF12
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
};

// A key of the keyboard: a named key, or the key that carries a character.
struct Key {
  NamedKey named = NamedKey::kNone;
  char32_t character = 0;  // only for NamedKey::kNone

  static Key of(NamedKey named) { return Key{named, 0}; }
  static Key of(char32_t character) { return Key{NamedKey::kNone, character}; }
  bool operator==(const Key&) const = default;
};

enum class Press { kPress, kRelease, kClick };  // a click is a press and a release in one batch
enum class Button { kLeft, kRight, kMiddle };
enum class Axis { kVertical, kHorizontal };

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;

  // A character key is the key that the keyboard layout gives the character, pressed without
  // the modifiers its level may need; a character the layout lacks is typed on a spare key
  // that is mapped to it for the time being (see restore_keyboard).
  virtual Result<void> key(Key key, Press press) = 0;

  // Types each character of valid UTF-8 text (a press and a release each, with Shift where
  // its level needs it); a line feed is the Return key and a tab the Tab key.
  virtual Result<void> text(std::string_view text) = 0;

  virtual Result<void> button(Button button, Press press) = 0;

  // Puts the pointer at a point of the virtual desktop, in the displays' coordinates.
  virtual Result<void> move_to(Point point) = 0;

  // Turns a wheel by `units`, 120 to a notch: positive turns the vertical wheel away from the
  // user or the horizontal wheel to the right.
  virtual Result<void> scroll(int32_t units, Axis axis) = 0;

  virtual Result<Point> pointer_position() = 0;

  // Takes back the spare keys that key() and text() mapped to characters. It is a step of its
  // own because the program that receives the keys reads the keyboard mapping when it handles
  // them, which may be a while after they were sent.
  virtual Result<void> restore_keyboard() = 0;
};

// A device on the user's desktop; fails with "simulating input failed: (…)" when there is none.
Result<std::unique_ptr<InputDevice>> open_input_device();

}  // namespace tolvy::platform
