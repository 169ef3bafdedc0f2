// How near a recognised text comes to the known text of a screen, for the recognition benches.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvy {

// Words of the text, white space of any kind between them.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Edit distance in bytes over texts with white space made single spaces, against the truth's
// length.
inline double char_error_rate(const std::string& truth, const std::string& found) {
  const std::string a = joined(words_of(truth)), b = joined(words_of(found));
  std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(row, next);
  }
  return a.empty() ? 0.0 : double(row[b.size()]) / double(a.size());
}

// The share of the truth's words (counted with repeats) that were found.
inline double word_recall(const std::string& truth, const std::string& found) {
  std::map<std::string, int> seen;
  for (const std::string& word : words_of(found)) ++seen[word];
  size_t hit = 0, total = 0;
  for (const std::string& word : words_of(truth)) {
    ++total;
    if (seen[word] > 0) {
      --seen[word];
      ++hit;
    }
  }
  return total == 0 ? 1.0 : double(hit) / double(total);
}

}  // namespace tolvy
