// Reading the page's shortcut texts.
#include "shell/gtk/global_shortcut_x11.h"

#include <gtest/gtest.h>

namespace tolvy::shell::gtk {
namespace {

TEST(ParseShortcut, ModifiersInAnyOrderAndTheKeysXName) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"Alt+Space", "alt+space"},
      {"Alt+Shift+Space", "shift+alt+space"},
      {"shift + alt + space", "shift+alt+space"},
      {"Alt+Escape", "alt+escape"},
      {"Alt+Esc", "alt+escape"},
      {"Ctrl+Alt+K", "control+alt+k"},
      {"CommandOrControl+F5", "control+f5"},
      {"Super+ArrowUp", "super+up"},
      {"F12", "f12"},
  };
  for (const Case& c : cases) {
    Result<Shortcut> shortcut = parse_shortcut(c.text);
    ASSERT_TRUE(shortcut.ok()) << c.text;
    EXPECT_EQ(shortcut->canonical(), c.canonical) << c.text;
  }
  EXPECT_EQ(parse_shortcut("Alt+Space")->key, "space");
  EXPECT_EQ(parse_shortcut("Alt+Escape")->key, "Escape");
  for (const char* bad : {"", "Alt+", "Hyper+Space", "Alt+NoSuchKey", "F25", "Alt++"}) {
    EXPECT_FALSE(parse_shortcut(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tolvy::shell::gtk
