#include "store/internal/query.h"

#include <gtest/gtest.h>

namespace tolvy::store {
namespace {

TEST(QueryTerms, SplitsAtEveryCharacterThatIsNeitherLetterNorNumber) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Hello-world 2", {"Hello", "world"}},
      {"  ,.!? a b c - \"", {}},
      {"", {}},
      {"OR NOT AND", {"OR", "NOT", "AND"}},  // operators are plain words once quoted
      {"Þórður’s kaffi", {"Þórður", "kaffi"}},
      {"東京 مرحبا Ελλάδα", {"東京", "مرحبا", "Ελλάδα"}},
      {"v2.0 2024-05-01 42", {"v2", "2024", "05", "01", "42"}},
      {"x½ ab\"cd*", {"x½", "ab", "cd"}},  // ½ is a number (No)
      {"\u0939\u093F\u0902\u0926\u0940", {"\u0939\u093F\u0902\u0926\u0940"}},  // Alphabetic marks
      {"e\u0301t\u00e9", {"t\u00e9"}},  // a combining acute accent is not Alphabetic: it cuts
  };
  for (const Case& c : cases) EXPECT_EQ(query_terms(c.query), c.terms) << c.query;
}

TEST(QueryTerms, KeepsEachTermOnceAndStopsPastTheBound) {
  EXPECT_EQ(query_terms("Hello world hello HELLO héllo World"),
            (std::vector<std::string>{"Hello", "world"}));
  EXPECT_EQ(query_terms("Café cafe CAFÉ"), (std::vector<std::string>{"Café"}));
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "w" + std::to_string(i) + " ";
  std::vector<std::string> terms = query_terms(many);
  ASSERT_EQ(terms.size(), kMaxQueryTerms + 1);
  EXPECT_EQ(terms.back(), "w" + std::to_string(kMaxQueryTerms));
}

TEST(QueryTerms, MatchTextQuotesEachTermAsAPrefix) {
  EXPECT_EQ(match_text({"Hello", "world", "Hello"}), "\"Hello\"* OR \"world\"* OR \"Hello\"*");
}

TEST(FoldText, LowerCasesAndStripsOnlyTheListedAccents) {
  EXPECT_EQ(fold_text("ÁÉÍÓÚÝ àäåèëìïòöùüýÿ"), "aeiouy aaaeeiioouuyy");
  EXPECT_EQ(fold_text("ãæçðñõøþ"), "ãæçðñõøþ");
  EXPECT_EQ(fold_text("ĀŁ"), "āł");
  EXPECT_EQ(fold_text("\u0130"), "i\u0307");  // longer when lower-cased
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(Snippet, CutsAroundTheFirstTermFound) {
  // 1,000 characters with "hello" at character 100 or 500.
  auto text_with_hit = [](size_t at) {
    std::string text = repeat('x', at) + "hello" + repeat('y', 1000 - at - 5);
    return text;
  };
  std::string at100 = text_with_hit(100);
  EXPECT_EQ(snippet_for(at100, {"hello"}), at100.substr(0, 265) + "…");
  std::string at500 = text_with_hit(500);
  EXPECT_EQ(snippet_for(at500, {"HELLO"}), "…" + at500.substr(340, 325) + "…");
  std::string at160 = text_with_hit(160);
  EXPECT_EQ(snippet_for(at160, {"hello"}), at160.substr(0, 325) + "…");
  std::string at161 = text_with_hit(161);
  EXPECT_EQ(snippet_for(at161, {"hello"}), "…" + at161.substr(1, 325) + "…");
  std::string at_end = repeat('x', 300) + "hello";
  EXPECT_EQ(snippet_for(at_end, {"hello"}), "…" + at_end.substr(140));
}

TEST(Snippet, FirstTermInQueryOrderDecides) {
  std::string text = "alpha " + repeat('z', 400) + " beta";
  EXPECT_EQ(snippet_for(text, {"beta", "alpha"}).substr(0, 3), "…");
}

TEST(Snippet, WithoutALiteralHitGivesTheHeadAndLineFeedsBecomeSpaces) {
  std::string text = "line one\nline two\r\n" + repeat('q', 400);
  std::string head = snippet_for(text, {"absent"});
  EXPECT_EQ(head, ("line one line two\r " + repeat('q', 400)).substr(0, 320));
  EXPECT_EQ(snippet_for("short\ntext", {"absent"}), "short text");
}

TEST(Snippet, AccentsAndCaseFoldOnBothSides) {
  EXPECT_EQ(snippet_for("VIÐ ERUM Á KAFFIHÚSI", {"kaffihusi"}), "VIÐ ERUM Á KAFFIHÚSI");
  EXPECT_EQ(snippet_for("Café crème", {"CREME"}), "Café crème");
}

TEST(Snippet, MultiByteTextIsCutByCharacters) {
  std::string text = repeat('a', 0);
  for (int i = 0; i < 200; ++i) text += "ð";
  text += "kaffi";
  for (int i = 0; i < 200; ++i) text += "þ";
  std::string snippet = snippet_for(text, {"kaffi"});
  std::string want = "…";
  for (int i = 0; i < 160; ++i) want += "ð";
  want += "kaffi";
  for (int i = 0; i < 160; ++i) want += "þ";
  want += "…";
  EXPECT_EQ(snippet, want);
}

TEST(Snippet, LettersThatGrowWhenFoldedCannotPushPastTheEnd) {
  // Each U+0130 folds to two characters, so folded positions run ahead of the text.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u0130";
  text += "word";
  std::string snippet = snippet_for(text, {"word"});
  // The hit lies at folded character 600, past the text's 304 characters: the cut is clamped.
  EXPECT_EQ(snippet, "…");
  std::string short_text = "\u0130\u0130 word";
  EXPECT_EQ(snippet_for(short_text, {"word"}), short_text);
}

}  // namespace
}  // namespace tolvy::store
