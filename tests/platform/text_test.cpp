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

// A name past the limit keeps whole characters only: the cut never splits a UTF-8 sequence, and
// an invalid byte counts as the one replacement character it becomes.
TEST(DisplayName, ShortensLongNamesAtACharacterBoundary) {
  const std::string kEllipsis = "\xE2\x80\xA6";
  const std::string kEuro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string bytes;
    size_t max_characters;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", 5, ""},
      {"short", "abc", 5, "abc"},
      {"exactly_the_limit", "abcde", 5, "abcde"},
      {"one_past_the_limit", "abcdef", 5, "abcd" + kEllipsis},
      {"multi_byte_at_the_limit", "ab" + kEuro + kEuro + "c", 5, "ab" + kEuro + kEuro + "c"},
      {"multi_byte_at_the_cut", "abc" + kEuro + kEuro + "d", 5, "abc" + kEuro + kEllipsis},
      {"four_byte_characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2,
       "\xF0\x9F\x98\x80" + kEllipsis},
      {"invalid_bytes_count_once", "\xFF\xFE\xFDxyz", 4, kBad + kBad + kBad + kEllipsis},
      {"sequence_cut_short_at_the_end", "abcd\xE2\x82", 5, "abcd" + kBad},
      {"one_character_allowed", "abc", 1, kEllipsis},
  };
  for (const auto& c : cases) {
    std::string shown = display_name(c.bytes, c.max_characters);
    EXPECT_EQ(shown, c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(shown)) << c.name;
    EXPECT_LE(utf8_length(shown), c.max_characters) << c.name;
  }
}

TEST(DisplayName, TheDefaultLimitIsTwoHundredCharacters) {
  std::string long_name(15 << 20, 'x');
  std::string shown = display_name(long_name);
  EXPECT_EQ(utf8_length(shown), 200u);
  EXPECT_EQ(shown, std::string(199, 'x') + "\u2026");
  EXPECT_EQ(display_name(std::string(200, 'y')), std::string(200, 'y'));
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
