#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"

namespace tolvy {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(encode_base64(std::string_view("")), "");
  EXPECT_EQ(encode_base64(std::string_view("f")), "Zg==");
  EXPECT_EQ(encode_base64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(encode_base64(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(encode_base64(std::string_view("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4.", false},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4.", false},
      {"Zg=a", "Invalid symbol 61, offset 2.", false},
      {"Zm9vY", "Invalid input length: 5", false},
      {"Zg", "Invalid padding", false},
      {"Zg=", "Invalid padding", false},
      {"Zm9v====", "Invalid padding", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = decode_base64(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.text;
  }
}

TEST(Utf8, StrictErrorsNameLengthAndIndex) {
  EXPECT_EQ(*decode_utf8("h\xC3\xA9llo"), "h\xC3\xA9llo");
  EXPECT_EQ(decode_utf8("ab\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(decode_utf8("a\xE2\x82x").error(), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(decode_utf8("a\xE2\x82").error(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(decode_utf8("\xED\xA0\x80").error(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82x\xFF"), "a\uFFFDx\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("ok\xF0\x9F\x98"), "ok\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, CountsAndCutsByCharacter) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_chars(text), 5u);
  EXPECT_EQ(first_chars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(first_chars(text, 10), text);
  EXPECT_EQ(floor_char_boundary(text, 5), 3u);  // inside the euro sign
  EXPECT_EQ(floor_char_boundary(text, 100), text.size());
  EXPECT_EQ(to_utf8(to_utf32(text)), text);
}

TEST(Json, BoundedParseCountsLevelsOutsideStringsOnly) {
  auto nested = [](size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  const std::string too_deep = "the arguments are nested deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
  } cases[] = {
      {nested(512), ""},
      {nested(513), too_deep},
      {nested(200000), too_deep},
      {std::string(513, '{'), too_deep},
      // Brackets in strings, also after an escaped quote, are text.
      {nested(511, "\"" + std::string(600, '[') + "\""), ""},
      {nested(511, "\"\\\"" + std::string(600, '{') + "\""), ""},
      {nested(2, "\"\\\\\"") + std::string(520, '['), too_deep},
      {"{\"a\": ", "the arguments are not valid JSON"},
  };
  for (const Case& c : cases) {
    Result<Json> parsed = parse_json_bounded(c.text, "the arguments");
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text.substr(0, 40) << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(parsed.error(), c.error) << c.text.substr(0, 40);
    }
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_white_space("\u3000\u00A0\u2028name\u0085\u202F"), "name");
  EXPECT_EQ(trim_white_space("\u200Bname\u200B"), "\u200Bname\u200B");
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Text, SplitsKeepingEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("a..b", '.'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("", '.'), (Pieces{""}));
  EXPECT_EQ(split("/x/", '/'), (Pieces{"", "x", ""}));
}

TEST(Text, PercentDecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_decode("%00", true), std::string(1, '\0'));
}

TEST(Text, OsErrorText) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

TEST(Result, KindTravelsWithTheFailure) {
  auto passed_on = [](Failure failure) -> Result<void> {
    Result<int> inner = failure;
    return inner.failure();
  };
  Result<void> conflict = passed_on(fail(ErrorKind::kConflict, "taken"));
  EXPECT_EQ(conflict.kind(), ErrorKind::kConflict);
  EXPECT_EQ(conflict.error(), "taken");
  EXPECT_EQ(passed_on(fail("broken")).kind(), ErrorKind::kOther);
}

TEST(Channel, ClosesWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  std::thread worker([tx = std::move(tx)] { tx.send(7); });
  EXPECT_EQ(rx.recv(), 7);
  worker.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace tolvy
