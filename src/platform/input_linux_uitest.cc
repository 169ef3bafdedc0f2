// XTest input on a real X server: characters the layout lacks, the keyboard mapping they borrow,
// and a display that goes away under a device.
#include <gtest/gtest.h>

// After the test framework: Xlib defines None, a name the framework uses.
#include <X11/Xlib.h>

#include <vector>

#include "platform/input.h"
#include "platform/sample_desktop.h"

namespace tolvy::platform {
namespace {

std::vector<KeySym> keyboard_mapping() {
  Display* display = XOpenDisplay(nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  XCloseDisplay(display);
  return out;
}

bool any_key_down() {
  Display* display = XOpenDisplay(nullptr);
  char keys[32] = {0};
  XQueryKeymap(display, keys);
  XCloseDisplay(display);
  for (char byte : keys) {
    if (byte != 0) return true;
  }
  return false;
}

TEST(XInputTest, TypesWhatTheLayoutLacksAndGivesTheKeysBack) {
  auto sample = SampleDesktop::start({});
  ASSERT_TRUE(sample.ok()) << sample.error();
  std::vector<KeySym> before = keyboard_mapping();
  auto device = open_input_device();
  ASSERT_TRUE(device.ok()) << device.error();
  Bounds entry = (*sample)->entry();
  ASSERT_TRUE((*device)->move_to({entry.x + 10, entry.y + int32_t(entry.h) / 2}).ok());
  ASSERT_TRUE((*device)->button(Button::kLeft, Press::kClick).ok());
  ASSERT_TRUE((*sample)->wait_for_line([](const std::string& line) { return line == "click"; }));
  // "€" and "ł" need spare keys; the held key below uses one across two devices.
  ASSERT_TRUE((*device)->text("Zoë paid 5 € to Łukasz").ok());
  EXPECT_TRUE((*sample)->wait_for_line([](const std::string& line) {
    return line == "text Zoë paid 5 € to Łukasz";
  })) << (*sample)->last_line("text ").value_or("(nothing)");
  EXPECT_NE(keyboard_mapping(), before) << "the spare keys stay mapped until they are given back";

  ASSERT_TRUE((*device)->key(Key::of(U'ß'), Press::kPress).ok());
  auto other = open_input_device();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->key(Key::of(U'ß'), Press::kRelease).ok());
  EXPECT_TRUE((*sample)->wait_for_line([](const std::string& line) {
    return line == "text Zoë paid 5 € to Łukaszß";
  })) << (*sample)->last_line("text ").value_or("(nothing)");

  ASSERT_TRUE((*other)->restore_keyboard().ok());
  EXPECT_EQ(keyboard_mapping(), before);
  EXPECT_FALSE(any_key_down());
}

TEST(XInputTest, ADisplayThatWentAwayAnswersAnError) {
  auto desktop = VirtualDesktop::start({});
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  auto device = open_input_device();
  ASSERT_TRUE(device.ok()) << device.error();
  desktop->reset();
  Result<void> moved = (*device)->move_to({10, 10});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "simulating input failed: (the display connection was lost)");
  EXPECT_FALSE((*device)->text("a").ok());
  EXPECT_FALSE((*device)->pointer_position().ok());
}

}  // namespace
}  // namespace tolvy::platform
