// Global hot keys on X11: each registered shortcut is grabbed on the root window (with every
// combination of the lock keys, so Caps Lock or Num Lock does not hide it), and each press and
// release reaches the registering page as the event "global-shortcut".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::shell::gtk {

struct Shortcut {
  bool shift = false, control = false, alt = false, super = false;
  std::string key;  // the key's X keysym name: "space", "Escape", "a", "F5"
  // "Alt+Shift+Space" and "shift+alt+space" name the same shortcut.
  std::string canonical() const;
};

// "Alt+Space", "Alt+Shift+Space", "Ctrl+Alt+K": modifiers and one key, joined by "+".
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace tolvy::shell::gtk
