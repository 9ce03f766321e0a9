/*
 * ASCII case helpers, prefix and suffix tests, and UTF-8 handling. One decoder, utf8_sequence,
 * sets the rules that lossy_utf8, display_name and is_valid_utf8 share. The white-space, length
 * and prefix helpers assume valid UTF-8 and only tell lead bytes from continuation bytes.
 */
#include "platform/text.h"

namespace quorvel {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ending_sentence(std::string_view text) {
  std::string out(text);
  // Empty text becomes a lone full stop.
  if (out.empty() || (out.back() != '.' && out.back() != '?' && out.back() != '!')) out += '.';
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one. Follows the
// Unicode "maximal subpart" rule so each bad sequence becomes exactly one replacement character.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad_length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  bad_length = 1;
  if (lead < 0x80) return 1;
  size_t need;
  // Only the first continuation byte has a narrowed range: E0 needs A0..BF (no overlong forms), ED
  // needs 80..9F (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of the text is invalid, and bad_length covers only the bytes
    // accepted so far.
    if (i + k >= s.size()) return 0;
    unsigned char c = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    // Each accepted continuation byte widens the bad part. For E2 82 41 the replaced part is E2
    // 82, and 41 is read next as its own character.
    bad_length = k + 1;
  }
  return need + 1;
}

// Appends the character at `i`, or U+FFFD for the invalid sequence there; answers where the next
// one starts.
size_t append_lossy_character(std::string_view bytes, size_t i, std::string& out) {
  size_t bad = 1;
  size_t n = utf8_sequence(bytes, i, bad);
  if (!n) {
    out.append("\xEF\xBF\xBD");
    return i + bad;
  }
  out.append(bytes.substr(i, n));
  return i + n;
}

}  // namespace

std::string size_text(uint64_t bytes) {
  // A size is given in GiB or MiB only when exact: 3 GiB gives "3 GiB", 1.5 GiB gives "1536 MiB",
  // and 1000 gives "1000 bytes".
  if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) {
    return std::to_string(bytes >> 30) + " GiB";
  }
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) i = append_lossy_character(bytes, i, out);
  return out;
}

std::string display_name(std::string_view bytes, size_t max_characters) {
  std::string out;
  size_t characters = 0;
  size_t cut = 0;  // where the ellipsis goes should the name run past the limit
  for (size_t i = 0; i < bytes.size(); ++characters) {
    // With a limit of 3 and a 5-character name, cut is set just before the third character is
    // appended. The result is two characters and the ellipsis, three in all. A name of exactly 3
    // characters leaves the loop before this check fires.
    if (characters == max_characters) {
      out.resize(cut);
      out.append("\u2026");
      return out;
    }
    if (characters + 1 == max_characters) cut = out.size();
    i = append_lossy_character(bytes, i, out);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    size_t n = utf8_sequence(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

}  // namespace quorvel

namespace quorvel {

// Bytes past the end read as 0, so a multibyte lead cut off by the end matches nothing.
size_t white_space_length(std::string_view text, size_t i) {
  auto at = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  unsigned char lead = at(0), b1 = at(1), b2 = at(2);
  switch (lead) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    case 0xE1:
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      // Third bytes 80..8A are U+2000..U+200A, A8 and A9 are U+2028 and U+2029, and AF is U+202F.
      // The next line matches U+205F.
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    case 0xE3:
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = white_space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead of the last character. That character is
    // trimmed only when white space starting at its lead spans exactly to the end.
    size_t lead = end - 1;
    while (lead > start && is_continuation(text[lead])) --lead;
    if (white_space_length(text, lead) != end - lead) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool contains_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (white_space_length(text, i)) return true;
  }
  return false;
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += !is_continuation(c);
  return count;
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    // seen counts lead bytes, and the loop stops on the lead of character count+1. The prefix ends
    // just before it, or at the text's end when there are fewer characters.
    if (!is_continuation(text[i]) && seen++ == count) break;
  }
  return text.substr(0, i);
}

std::vector<std::string_view> split_at_slashes(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    // An empty path yields one empty piece, and a trailing slash yields a final empty piece.
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace quorvel
