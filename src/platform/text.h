// Small text helpers shared by every unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
// Equal length and equal bytes, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// `text` as the end of a sentence: a full stop follows, unless `text` already ends in a full stop,
// a question mark or an exclamation mark (a cause that asks "is the disk full?" or is a finished
// sentence of its own takes no second mark).
std::string ending_sentence(std::string_view text);
// Each invalid UTF-8 sequence replaced by U+FFFD, as texts made from paths and file names are.
std::string lossy_utf8(std::string_view bytes);
// At most this many characters of a name from outside go into a message.
inline constexpr size_t kDisplayNameCharacters = 200;
// A name from outside (an archive entry, a manifest path, a version or code from the server) as
// text for a message to the user: lossy UTF-8 as above, and, when longer than `max_characters`
// (at least 1), its first characters and an ellipsis, that many in all. Only the characters shown
// are read, so a name of any length costs no more than the text it becomes.
std::string display_name(std::string_view bytes, size_t max_characters = kDisplayNameCharacters);
bool is_valid_utf8(std::string_view bytes);
// A size for a message: "16 MiB" or "8 GiB" when it is a whole number of them, else "1000 bytes".
std::string size_text(uint64_t bytes);

}  // namespace quorvel

namespace quorvel {

// Length in bytes of the Unicode White_Space character at byte `i` of valid UTF-8 (tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000); 0 when another character stands there.
size_t white_space_length(std::string_view text, size_t i);
// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);
// The number of Unicode scalar values in valid UTF-8.
size_t utf8_length(std::string_view text);
// The first `count` scalar values of valid UTF-8.
std::string_view utf8_prefix(std::string_view text, size_t count);

// Every piece between the slashes of a path as written in an archive, a manifest or a link, the
// empty ones and "." included: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split_at_slashes(std::string_view path);

}  // namespace quorvel
