#include "report/redact.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace quorvel {
namespace {

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kT = "[removed: token]";
const std::string kK = "[removed: licence key]";

struct Case {
  std::string input;
  std::string expected;
};

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, BlanksSecretsAndLeavesEverythingElse) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    LogLines, RedactTable,
    ::testing::Values(
        // Tokens wherever a log puts them.
        Case{"2024-05-01 12:00:01 INFO session " + kJwt + " ok\n",
             "2024-05-01 12:00:01 INFO session " + kT + " ok\n"},
        Case{"{\"access_token\":\"" + kJwt + "\",\"expires\":3600}",
             "{\"access_token\":\"" + kT + "\",\"expires\":3600}"},
        Case{"token=" + kJwt + ";path=/", "token=" + kT + ";path=/"},
        Case{"GET https://api.example.com/cb?jwt=" + kJwt + "&user=42 200",
             "GET https://api.example.com/cb?jwt=" + kT + "&user=42 200"},
        Case{"redirect to /login?a=1&jwt=" + kJwt, "redirect to /login?a=1&jwt=" + kT},
        // Bearer values, with the word in any case and anything but a word in between.
        Case{"Authorization: Bearer abcdefghijkl\r\n", "Authorization: Bearer " + kT + "\r\n"},
        Case{"authorization: BEARER\n\n  sk_live_0123456789", "authorization: BEARER\n\n  " + kT},
        Case{"Authorization: Bearer abcdefghijk", "Authorization: Bearer abcdefghijk"},
        // Licence keys in every position, any letter case, and at a sentence's end.
        Case{"QV-AB12-CD34-EF56", kK},
        Case{"licence=qv-ab12-cd34-ef56 activated", "licence=" + kK + " activated"},
        Case{"Your key is QV-AB12-CD34-EF56.", "Your key is " + kK + "."},
        Case{"Key QV-AB12-CD34-EF56-GH78! Done?", "Key " + kK + "! Done?"},
        Case{"(QV-ABCD-EFGH-IJKL)", "(" + kK + ")"},
        // Look-alikes that must survive unchanged.
        Case{"QV-AB12-CD34 two groups", "QV-AB12-CD34 two groups"},
        Case{"QV-AB1-CD34-EF56 short group", "QV-AB1-CD34-EF56 short group"},
        Case{"QV-AB12-CD34-EF56- trailing dash", "QV-AB12-CD34-EF56- trailing dash"},
        Case{"QV-AB12-CD34-EF5_ odd char", "QV-AB12-CD34-EF5_ odd char"},
        Case{"QV-AB12-CD34-EF56.x mid-word", "QV-AB12-CD34-EF56.x mid-word"},
        Case{"eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxMjM0NTY3.onedot",
             "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxMjM0NTY3.onedot"},
        Case{"EYJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0.NTY3", "EYJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0.NTY3"},
        Case{"eyJhbGciOiJIUzI1NiJ9.eyJzdWIi+/.NTY3ODkwIn0", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIi+/.NTY3ODkwIn0"},
        Case{"eyJ12345678.123456789.1234567", "eyJ12345678.123456789.1234567"},  // 29 bytes
        Case{"?q=search&page=2&sort=eyJ", "?q=search&page=2&sort=eyJ"},
        Case{"sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
             "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"job 123e4567-e89b-12d3-a456-426614174000 done",
             "job 123e4567-e89b-12d3-a456-426614174000 done"},
        Case{"open /Users/ana/Movies/Project QV-Final/shot_010.braw 1920x1080 23.976fps",
             "open /Users/ana/Movies/Project QV-Final/shot_010.braw 1920x1080 23.976fps"},
        Case{"a=b;c\t d\r\n  e", "a=b;c\t d\r\n  e"},
        // Unicode spaces separate words; invalid UTF-8 arrives already replaced.
        Case{"Bearer\u00A0abcdefghijklmnop", "Bearer\u00A0" + kT},
        Case{"key\u3000QV-AB12-CD34-EF56\u2028next", "key\u3000" + kK + "\u2028next"},
        Case{"id\u202F" + kJwt + "\u0085", "id\u202F" + kT + "\u0085"},
        Case{"caf\u00E9 \u20AC5 \uFFFD\uFFFD ok", "caf\u00E9 \u20AC5 \uFFFD\uFFFD ok"},
        Case{"", ""}));

TEST(Redact, InvalidBytesBecomeReplacementCharactersBeforeBlanking) {
  std::string log = lossy_utf8("bad \xFF\xFE byte Bearer abcdefghijklmno\xC3");
  EXPECT_EQ(redact_secrets(log), "bad \uFFFD\uFFFD byte Bearer [removed: token]");
}

TEST(Redact, WordByWordGivesTheSameAsTheWholeText) {
  std::string word = "Bearer", previous, out;
  redact_word(word, previous, out);
  EXPECT_EQ(previous, "bearer");
  EXPECT_TRUE(word.empty());
  std::string empty;
  redact_word(empty, previous, out);  // an empty word keeps the previous one
  EXPECT_EQ(previous, "bearer");
  word = "abcdefghijklm";
  redact_word(word, previous, out);
  EXPECT_EQ(out, "Bearer" + kT);
  EXPECT_EQ(previous, "abcdefghijklm");
}

}  // namespace
}  // namespace quorvel
