#include "input/internal/keys.h"

#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace tolvy::input {
namespace {

constexpr std::pair<std::string_view, NamedKey> kNames[] = {
    {"ctrl", NamedKey::kControl},
    {"control", NamedKey::kControl},
    {"shift", NamedKey::kShift},
    {"alt", NamedKey::kAlt},
    {"option", NamedKey::kAlt},
    {"cmd", NamedKey::kMeta},
    {"command", NamedKey::kMeta},
    {"win", NamedKey::kMeta},
    {"meta", NamedKey::kMeta},
    {"super", NamedKey::kMeta},
    {"enter", NamedKey::kReturn},
    {"return", NamedKey::kReturn},
    {"kp_enter", NamedKey::kReturn},
    {"tab", NamedKey::kTab},
    {"esc", NamedKey::kEscape},
    {"escape", NamedKey::kEscape},
    {"space", NamedKey::kSpace},
    {"backspace", NamedKey::kBackspace},
    {"delete", NamedKey::kDelete},
    {"home", NamedKey::kHome},
    {"end", NamedKey::kEnd},
    {"pageup", NamedKey::kPageUp},
    {"page_up", NamedKey::kPageUp},
    {"prior", NamedKey::kPageUp},
    {"pagedown", NamedKey::kPageDown},
    {"page_down", NamedKey::kPageDown},
    {"next", NamedKey::kPageDown},
    {"up", NamedKey::kUp},
    {"down", NamedKey::kDown},
    {"left", NamedKey::kLeft},
    {"right", NamedKey::kRight},
    {"f1", NamedKey::kF1},
    {"f2", NamedKey::kF2},
    {"f3", NamedKey::kF3},
    {"f4", NamedKey::kF4},
    {"f5", NamedKey::kF5},
    {"f6", NamedKey::kF6},
    {"f7", NamedKey::kF7},
    {"f8", NamedKey::kF8},
    {"f9", NamedKey::kF9},
    {"f10", NamedKey::kF10},
    {"f11", NamedKey::kF11},
    {"f12", NamedKey::kF12},
};

}  // namespace

std::vector<std::string> split_combination(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    pieces.emplace_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) return pieces;
    start = plus + 1;
  }
}

Key key_from_name(std::string_view name) {
  std::string lower = lower_case(name);
  for (const auto& [key_name, key] : kNames) {
    if (lower == key_name) return Key::of(key);
  }
  if (lower.empty()) return Key::of(U' ');
  char32_t first = to_utf32(first_chars(lower, 1))[0];
  if (first == U'\t') return Key::of(NamedKey::kTab);
  if (first == U'\n') return Key::of(NamedKey::kReturn);
  return Key::of(first);
}

std::vector<Key> combination_keys(std::string_view text) {
  std::vector<Key> keys;
  for (const std::string& piece : split_combination(text)) keys.push_back(key_from_name(piece));
  return keys;
}

}  // namespace tolvy::input
