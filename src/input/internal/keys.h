// Key combinations such as "ctrl+shift+t" and the names of their keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/input.h"

namespace tolvy::input {

using platform::Key;
using platform::NamedKey;

// The pieces between the "+" signs, neither trimmed nor dropped: "ctrl+" gives "ctrl" and "",
// the empty text one empty piece.
std::vector<std::string> split_combination(std::string_view text);

// A key name in any case: a name of the table, the empty name for the space character, and for
// any other name the key of its first character ("pause" is the key p). Never fails.
Key key_from_name(std::string_view name);

// The keys of a combination in text order.
std::vector<Key> combination_keys(std::string_view text);

}  // namespace tolvy::input
