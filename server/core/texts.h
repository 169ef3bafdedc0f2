// The two languages of every text the server sends to a person.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvy::server {

enum class Lang { kEn, kIs };

// Icelandic when the header's first language is "is" (with or without a region), else English.
Lang lang_from_header(std::string_view accept_language);
std::string_view lang_code(Lang lang);

// An English and Icelandic pair; "{}" marks where format() puts its arguments, in order.
struct Text {
  std::string en;
  std::string is;

  const std::string& in(Lang lang) const { return lang == Lang::kIs ? is : en; }
  Text format(std::initializer_list<std::string_view> args) const;
};

}  // namespace tolvy::server
