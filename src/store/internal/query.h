// How a memory search reads its query and places a snippet in a frame's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store.h"

namespace tolvy::store {

// The next term of `query` from byte `*pos` on: the query is cut at every character that is
// neither Alphabetic nor a number (Nd, Nl, No), and pieces shorter than two characters are
// dropped. Returns false when no term is left. Terms keep their case and accents.
bool next_query_term(std::string_view query, size_t* pos, std::string* term);

inline constexpr size_t kMaxQueryTerms = MemoryStore::kMaxSearchTerms;

// The terms of `query` in query order, each once: a term that folds (fold_text) as an earlier
// one does is left out, as FTS5 matches them alike. Reading stops after kMaxQueryTerms + 1
// terms, so that an endless query costs no more than that.
std::vector<std::string> query_terms(std::string_view query);

// The error of a search with more than kMaxQueryTerms terms, in English and Icelandic.
std::string too_many_terms_text();

// The FTS5 match text: each term a quoted prefix phrase, joined with " OR ".
std::string match_text(const std::vector<std::string>& terms);

// Lower case (Unicode's full mapping of the whole string), then the Latin-1 vowels and y with
// grave, acute, circumflex, diaeresis or ring become their base letter.
std::string fold_text(std::string_view text);

// About 160 characters either side of the first term (in query order) found in the folded text,
// or the first 320 characters when none is; line feeds become spaces.
std::string snippet_for(std::string_view text, const std::vector<std::string>& terms);

}  // namespace tolvy::store
