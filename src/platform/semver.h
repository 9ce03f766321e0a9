// Semantic versions: MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros, compared by
// semantic-version precedence (build metadata ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // after "+", empty when none
  bool operator==(const SemanticVersion&) const = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// As release documents write versions: a leading "v" is allowed ("v1.2.3").
std::optional<SemanticVersion> parse_release_version(std::string_view text);

// Negative, zero or positive as `a` precedes, equals or follows `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace quorvel
