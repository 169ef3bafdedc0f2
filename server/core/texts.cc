#include "server/core/texts.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "server/core/log.h"

namespace tolvy::server {
namespace {

std::string fill(const std::string& pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Lang lang_from_header(std::string_view header) {
  size_t begin = 0;
  while (begin < header.size() && header[begin] == ' ') ++begin;
  std::string first;
  for (size_t i = begin; i < header.size(); ++i) {
    char c = header[i];
    if (c == ',' || c == ';' || c == '-' || c == '_' || c == ' ') break;
    first += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return first == "is" ? Lang::kIs : Lang::kEn;
}

std::string_view lang_code(Lang lang) { return lang == Lang::kIs ? "is" : "en"; }

Text Text::format(std::initializer_list<std::string_view> args) const {
  return Text{fill(en, args), fill(is, args)};
}

void log_line(std::string_view message) {
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Paths and details come from clients: a control byte among them must not forge a line.
  std::string line;
  line.reserve(message.size());
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  std::lock_guard lock(mutex);
  std::cerr << stamp << ' ' << line << '\n' << std::flush;
}

}  // namespace tolvy::server
