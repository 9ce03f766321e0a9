/*
 * Checks parse_semantic_version on accepted and refused texts, parse_release_version with its
 * single optional leading v, and compare_versions' ordering over a chain of neighbouring versions.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(SemanticVersion, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    SemanticVersion version;
  };
  // Refusals cover a missing or extra part, a leading zero, a v prefix, an empty pre-release or an
  // empty dotted part, and a non-numeric part; build metadata stays one string while the
  // pre-release is split at dots.
  const Case cases[] = {
      {"0.1.24", true, {0, 1, 24, {}, ""}},
      {"10.20.30-beta.2+build.7", true, {10, 20, 30, {"beta", "2"}, "build.7"}},
      {"1.0.0+exp", true, {1, 0, 0, {}, "exp"}},
      {"0.1", false, {}},
      {"0.01.2", false, {}},
      {"0.1.2.3", false, {}},
      {"v0.1.2", false, {}},
      {"0.1.2-", false, {}},
      {"0.1.2-a..b", false, {}},
      {"0.1.x", false, {}},
      {"", false, {}},
      {"two", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semantic_version(c.text);
    EXPECT_EQ(bool(parsed), c.ok) << c.text;
    // The parsed value is compared only when both the case and the parse succeed, so a refused
    // case has nothing more to check.
    if (parsed && c.ok) {
      EXPECT_EQ(*parsed, c.version) << c.text;
    }
  }
}

TEST(SemanticVersion, ReleaseVersionsMayStartWithV) {
  EXPECT_EQ(parse_release_version("v1.2.3"), parse_semantic_version("1.2.3"));
  EXPECT_FALSE(parse_release_version("vv1.2.3"));
}

TEST(SemanticVersion, OrderByPrecedence) {
  const std::vector<std::string> ascending = {
      "0.1.9",         "0.1.24",         "0.1.25-alpha", "0.1.25-alpha.1", "0.1.25-alpha.beta",
      "0.1.25-beta.2", "0.1.25-beta.11", "0.1.25-rc.1",  "0.1.25",         "0.2.0",
      "1.0.0",         "10.0.0"};
  // Checking each neighbouring pair both ways shows a strict order: numeric parts compare as
  // numbers, so beta.2 comes before beta.11; alpha comes before alpha.1; and any pre-release comes
  // before its release.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata plays no part in ordering, so v1.2.3+build.5 compares equal to 1.2.3.
  EXPECT_EQ(
      compare_versions(*parse_release_version("v1.2.3+build.5"), *parse_semantic_version("1.2.3")),
      0);
}

}  // namespace
}  // namespace quorvel
