/*
 * Parses version text by peeling it from the right. Build metadata after the first '+' comes off
 * first, then prerelease identifiers after the first '-', then exactly three numeric core parts.
 * Each core part is rejected on a leading zero or on overflow. compare_versions orders by the core
 * numbers first, then puts any prerelease before the plain release. It then compares identifiers
 * pair by pair: numbers by value, and below alphanumeric ones.
 */
#include "platform/semver.h"

#include <charconv>

namespace quorvel {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view text) {
  // "0" passes but "01" fails; from_chars reports overflow past the uint64_t range, so
  // "18446744073709551616" fails too.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    // For the last part, end is npos and substr takes the rest, so "1..2" yields "1", "", "2" and
    // empty text yields one empty part, which every caller rejects.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  // An all-digit identifier may not have a leading zero ("01" fails), while "0" and "0a" pass.
  return !is_digits(part) || part.size() == 1 || part[0] != '0';
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    // With no leading zeros, a longer digit string is the larger number ("9" before "10"), and
    // equal lengths compare correctly as text; the sign may exceed one, which compare_versions
    // narrows.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // A numeric identifier precedes an alphanumeric one: "1" before "alpha".
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      // Build parts may hold any characters but none may be empty, so "1.0.0+" and "1.0.0+a..b"
      // fail.
      if (part.empty()) return std::nullopt;
    }
    version.build = text.substr(plus + 1);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::optional<SemanticVersion> parse_release_version(std::string_view text) {
  // Only one lower-case 'v' is removed; "V1.2.3" and "vv1.2.3" fail.
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  return parse_semantic_version(text);
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release follows every prerelease of the same core: 1.0.0-rc.1 precedes 1.0.0.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    int order = compare_identifiers(a.prerelease[i], b.prerelease[i]);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  // When all shared identifiers tie, the longer list follows: 1.0.0-alpha precedes 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace quorvel
