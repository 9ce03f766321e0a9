/*
 * Checks is_safe_label against a table of labels and expected answers, covering the 32-byte limit,
 * dot-only names and disallowed bytes.
 */
#include "platform/labels.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(IsSafeLabel, OnlyShortLabelsOfPlainBytes) {
  struct Case {
    std::string label;
    bool safe;
  };
  // std::string("a\0b", 3) keeps the NUL inside the label; a plain literal would end at it.
  const Case cases[] = {
      {"1.4.2", true},
      {"2026_01-b", true},
      {"...", true},
      {".hidden", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"1 2", false},
      {"a/b", false},
      {"a\\b", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"1.0\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_label(c.label), c.safe) << c.label;
}

}  // namespace
}  // namespace quorvel
