#include "platform/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(LossyUtf8, EachInvalidSequenceBecomesOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain.log", "plain.log"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kBad + "b"},
      {"\x80", kBad},
      {"\xE2\x82", kBad},  // cut short at the end
      {"\xE2\x82"
       "x",
       kBad + "x"},                                     // cut short before ASCII
      {"\xC0\xAF", kBad + kBad},                        // overlong form
      {"\xED\xA0\x80", kBad + kBad + kBad},             // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // beyond U+10FFFF
      {"\xF0\x9F\x98", kBad},                           // four-byte form cut short
      {"\xE2\x28\xA1", kBad + "(" + kBad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("OFX Plugin \xC3\x89"), "ofx plugin \xC3\x89");
  EXPECT_TRUE(ascii_iequals("DaVinci", "davinci"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_TRUE(starts_with("quorvel://report", "quorvel://"));
  EXPECT_FALSE(starts_with("q", "quorvel"));
  EXPECT_TRUE(ends_with("log.txt", ".txt"));
  EXPECT_FALSE(ends_with("t", ".txt"));
}

TEST(SplitAtSlashes, KeepsEveryPieceForTheCallerToJudge) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_at_slashes(""), Pieces{""});
  EXPECT_EQ(split_at_slashes("a"), Pieces{"a"});
  EXPECT_EQ(split_at_slashes("a//./b/"), (Pieces{"a", "", ".", "b", ""}));
  EXPECT_EQ(split_at_slashes("/../x"), (Pieces{"", "..", "x"}));
}

}  // namespace
}  // namespace quorvel
