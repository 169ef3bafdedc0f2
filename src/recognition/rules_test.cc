#include "recognition/internal/rules.h"

#include <gtest/gtest.h>

#include "recognition/memory.h"

namespace tolvy::recognition {
namespace {

TEST(StripWayTest, HowEachStripIsRead) {
  // A strip of a part: its facts with the part's, then how it is read.
  struct Case {
    const char* what;
    StripFacts facts;
    StripWay want;
  } cases[] = {
      {"remembered, whatever else", {true, true, true, true, 20, 20, true}, StripWay::kRemembered},
      {"a light title bar read at its own size first",
       {false, false, true, true, 20, 20, true},
       StripWay::kSecondScale},
      {"text read at its own size first",
       {false, false, true, true, 20, 20, false},
       StripWay::kWithPage},
      {"a dark part has no second scale at once",
       {false, false, false, true, 20, 20, true},
       StripWay::kWithPage},
      {"a page", {false, false, true, false, 20, 20, false}, StripWay::kWithPage},
      {"a line of a part read line by line",
       {false, true, true, false, 10, 10, false},
       StripWay::kAlone},
      {"half again as tall: still a line",
       {false, true, true, false, 15, 10, false},
       StripWay::kAlone},
      {"more than half again as tall: lines that touch",
       {false, true, true, false, 16, 10, false},
       StripWay::kWithPage},
      {"two thirds as tall: still a line",
       {false, true, true, false, 8, 12, false},
       StripWay::kAlone},
      {"less: a frame's edge", {false, true, true, false, 7, 12, false}, StripWay::kWithPage},
      {"a light part's title bar", {false, true, true, false, 10, 10, true}, StripWay::kWithPage},
      {"a terminal's line on a ground of its own",
       {false, true, false, false, 10, 10, true},
       StripWay::kAlone},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_way(c.facts), c.want) << c.what;
}

TEST(DoubtTest, LinesAndWordsInDoubt) {
  EXPECT_FALSE(line_doubt(2, 2, 0, false).doubted());
  EXPECT_FALSE(line_doubt(3, 2, 0, false).doubted());  // more read than seen is no doubt
  EXPECT_EQ(line_doubt(1, 3, 0, false).strokes, 3u);
  EXPECT_TRUE(line_doubt(0, 0, 1, false).doubted());
  EXPECT_FALSE(line_doubt(0, 0, 1, true).doubted());  // a part read at its own size first
  EXPECT_TRUE(line_doubt(0, 2, 1, true).doubted());

  EXPECT_FALSE(word_doubted(kDoubtedWord, false, false, false));
  EXPECT_TRUE(word_doubted(kDoubtedWord - 0.1, false, false, false));
  EXPECT_TRUE(word_doubted(99, true, false, false));
  EXPECT_TRUE(word_doubted(99, false, true, false));
  EXPECT_TRUE(word_doubted(99, false, false, true));

  // A line in doubt is read again only where its second image differs from its first.
  const LineDoubt underscores = line_doubt(1, 2, 0, false);
  EXPECT_TRUE(line_read_again(underscores, false, false));  // at another scale
  EXPECT_TRUE(line_read_again(underscores, true, true));    // its underscores drawn anew
  EXPECT_FALSE(line_read_again(underscores, true, false));  // the same pixels at the same scale
  EXPECT_FALSE(line_read_again(line_doubt(2, 2, 0, false), false, true));  // no doubt
}

TEST(ReadingWinsTest, TheSecondReadingIsKeptWhenTheRulesSaySo) {
  EXPECT_TRUE(word_reading_wins("sert", 95, 80, false));
  EXPECT_FALSE(word_reading_wins("sert", 80, 80, false));  // as sure: the first stays
  EXPECT_TRUE(word_reading_wins("assert", 60, 80, true));  // read with the ink left out
  EXPECT_FALSE(word_reading_wins("", 99, 10, true));

  // Four underscores seen, one read.
  const LineDoubt strokes = line_doubt(1, 4, 0, false);
  EXPECT_TRUE(line_reading_wins(strokes, 1, 4, 9));
  EXPECT_TRUE(line_reading_wins(strokes, 1, 2, 0));
  EXPECT_FALSE(line_reading_wins(strokes, 1, 1, 0));  // no more than the first
  EXPECT_TRUE(line_reading_wins(strokes, 1, 6, 0));   // over by 2, the first short by 3
  EXPECT_FALSE(line_reading_wins(strokes, 1, 7, 0));  // over by as many as it fell short
  // Two narrow spaces in the first reading.
  const LineDoubt spaces = line_doubt(0, 0, 2, false);
  EXPECT_TRUE(line_reading_wins(spaces, 0, 0, 1));
  EXPECT_FALSE(line_reading_wins(spaces, 0, 0, 2));
}

TEST(ReadingWinsTest, WordsReadAgainTogetherAreKeptForTheirUnderscores) {
  EXPECT_TRUE(joined_reading_wins(1, 2, 2, 1));   // `IMG_202404 12.jpg` as one word
  EXPECT_TRUE(joined_reading_wins(0, 1, 2, 2));   // an underscore more, still two words
  EXPECT_FALSE(joined_reading_wins(1, 1, 2, 2));  // the same underscores
  EXPECT_FALSE(joined_reading_wins(1, 2, 2, 3));  // more words than it replaces
  EXPECT_FALSE(joined_reading_wins(1, 2, 2, 0));  // nothing read
}

TEST(FirstLanguageTest, TheLanguageMostWordsWereReadIn) {
  WordsRead words;
  EXPECT_EQ(first_language(words), "");
  auto line = [](const char* language, size_t words) {
    return RecognisedLine{"", std::vector<RecognisedWord>(words), language};
  };
  count_words({line("eng", 3), line("", 5)}, words);  // a line of no language counts for none
  EXPECT_EQ(first_language(words), "eng");
  count_words({line("isl", 3)}, words);
  EXPECT_EQ(first_language(words), "eng");  // equals: the first seen
  count_words({line("isl", 1)}, words);
  EXPECT_EQ(first_language(words), "isl");
  EXPECT_EQ(words, (WordsRead{{"eng", 3}, {"isl", 4}}));
}

TEST(RecognitionMemoryTest, RecallsWhatTheLastFewReadsHeld) {
  RecognitionMemory memory;
  memory.start_call();
  EXPECT_EQ(memory.recall(1), nullptr);
  memory.remember(1, {"first"});
  memory.remember(1, {"again"});  // the same pixels are held once
  memory.remember(2, {"second"});
  memory.start_call();
  ASSERT_NE(memory.recall(1), nullptr);
  EXPECT_EQ(*memory.recall(1), std::vector<std::string>{"first"});
  EXPECT_EQ(memory.reused(), 2u);
  // Strip 2, last seen in the first read, is forgotten four reads later; strip 1, recalled in
  // the second, is kept for one read more.
  for (int call = 0; call < 4; ++call) memory.start_call();
  EXPECT_EQ(memory.reused(), 0u);
  EXPECT_EQ(memory.recall(2), nullptr);
  EXPECT_NE(memory.recall(1), nullptr);
}

}  // namespace
}  // namespace tolvy::recognition
