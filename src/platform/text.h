// Small text helpers shared by every unit.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
// Equal length and equal bytes, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Each invalid UTF-8 sequence replaced by U+FFFD, as texts made from paths and file names are.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvel
