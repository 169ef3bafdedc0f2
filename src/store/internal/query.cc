#include "store/internal/query.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"

namespace tolvy::store {
namespace {

bool is_term_char(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Decodes one character of valid UTF-8 at `pos` and moves past it.
char32_t next_char(std::string_view s, size_t* pos) {
  size_t start = *pos;
  size_t end = start + 1;
  while (end < s.size() && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) ++end;
  *pos = end;
  std::u32string one = to_utf32(s.substr(start, end - start));
  return one.empty() ? U'\uFFFD' : one[0];
}

char32_t base_letter(char32_t c) {
  switch (c) {
    case U'\u00E0':
    case U'\u00E1':
    case U'\u00E2':
    case U'\u00E4':
    case U'\u00E5':
      return U'a';
    case U'\u00E8':
    case U'\u00E9':
    case U'\u00EA':
    case U'\u00EB':
      return U'e';
    case U'\u00EC':
    case U'\u00ED':
    case U'\u00EE':
    case U'\u00EF':
      return U'i';
    case U'\u00F2':
    case U'\u00F3':
    case U'\u00F4':
    case U'\u00F6':
      return U'o';
    case U'\u00F9':
    case U'\u00FA':
    case U'\u00FB':
    case U'\u00FC':
      return U'u';
    case U'\u00FD':
    case U'\u00FF':
      return U'y';
    default:
      return c;
  }
}

std::u32string with_spaces_for_line_feeds(std::u32string_view text) {
  std::u32string out(text);
  std::replace(out.begin(), out.end(), U'\n', U' ');
  return out;
}

}  // namespace

bool next_query_term(std::string_view query, size_t* pos, std::string* term) {
  while (*pos < query.size()) {
    // A run of term characters from `start`; the character that ends it is skipped next time.
    size_t start = *pos;
    size_t count = 0;
    while (*pos < query.size()) {
      size_t before = *pos;
      if (!is_term_char(next_char(query, pos))) {
        if (count > 0) *pos = before;
        break;
      }
      ++count;
    }
    if (count >= 2) {
      term->assign(query.substr(start, *pos - start));
      return true;
    }
  }
  return false;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::string valid = decode_utf8_lossy(query);
  std::vector<std::string> terms;
  std::unordered_set<std::string> folded;
  size_t pos = 0;
  std::string term;
  while (terms.size() <= kMaxQueryTerms && next_query_term(valid, &pos, &term)) {
    if (folded.insert(fold_text(term)).second) terms.push_back(term);
  }
  return terms;
}

std::string too_many_terms_text() {
  const std::string most = std::to_string(kMaxQueryTerms);
  return "A memory search may hold at most " + most +
         " different words; search for fewer. (Leit í minninu má í mesta lagi hafa " + most +
         " ólík orð; leitaðu að færri.)";
}

std::string match_text(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    out += term;
    out += "\"*";
  }
  return out;
}

std::string fold_text(std::string_view text) {
  std::u32string lower = to_utf32(lower_case(text));
  for (char32_t& c : lower) c = base_letter(c);
  return to_utf8(lower);
}

std::string snippet_for(std::string_view text, const std::vector<std::string>& terms) {
  constexpr size_t kSide = 160;
  constexpr size_t kHead = 320;
  std::u32string chars = to_utf32(text);
  const size_t n = chars.size();
  const std::string haystack = fold_text(text);
  for (const std::string& term : terms) {
    std::string needle = fold_text(term);
    size_t at = haystack.find(needle);
    if (needle.empty() || at == std::string::npos) continue;
    const size_t i = count_chars(std::string_view(haystack).substr(0, at));
    const size_t length = count_chars(needle);
    // Positions come from the folded text; a letter whose lower case is longer can push them
    // past the end of the original, so both ends are clamped to it.
    const size_t start = std::min(i >= kSide ? i - kSide : 0, n);
    const size_t end = std::max(start, std::min(n, i + length + kSide));
    std::string out;
    if (i > kSide) out += "\u2026";
    out +=
        to_utf8(with_spaces_for_line_feeds(std::u32string_view(chars).substr(start, end - start)));
    if (i + length + kSide < n) out += "\u2026";
    return out;
  }
  return to_utf8(
      with_spaces_for_line_feeds(std::u32string_view(chars).substr(0, std::min(n, kHead))));
}

}  // namespace tolvy::store
