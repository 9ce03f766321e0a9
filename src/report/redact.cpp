#include "report/redact.h"

#include <array>
#include <cstring>

#include "platform/text.h"

namespace quorvel {

namespace {

constexpr size_t kTokenMinBytes = 30;
constexpr size_t kBearerValueMinBytes = 12;
constexpr size_t kKeyGroupMinChars = 4;
constexpr size_t kKeyMinGroups = 3;

enum ByteClass : unsigned char { kWordByte = 0, kAsciiSeparator = 1, kMaybeWideSeparator = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : std::string_view("\t\n\v\f\r \"'(),:;<=>[]{}")) classes[c] = kAsciiSeparator;
  // Lead bytes of the wider Unicode white space: U+0085, U+00A0, U+1680, U+2000.., U+3000.
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) classes[c] = kMaybeWideSeparator;
  return classes;
}
constexpr auto kClasses = make_classes();

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_token_shape(std::string_view word) {
  if (word.size() < kTokenMinBytes || word.substr(0, 3) != "eyJ") return false;
  int dots = 0;
  for (char c : word) {
    if (c == '.') {
      ++dots;
    } else if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '=') {
      return false;
    }
  }
  return dots >= 2;
}

bool has_key_shape(std::string_view word) {
  if (word.size() < 3 || !ascii_iequals(word.substr(0, 3), "QV-")) return false;
  size_t groups = 0;
  size_t start = 3;
  for (;;) {
    size_t dash = word.find('-', start);
    std::string_view group = word.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (group.size() < kKeyGroupMinChars) return false;
    for (char c : group) {
      if (!is_ascii_alnum(c)) return false;
    }
    ++groups;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return groups >= kKeyMinGroups;
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }

// A token that a web address carries in its query is joined to the next parameter by "&", so the
// pieces between "&" are looked at too. Appends the word with every token piece blanked; false
// (and nothing appended) when no piece is one.
bool blank_query_tokens(std::string_view word, std::string& out) {
  if (word.find('&') == std::string_view::npos || word.find("eyJ") == std::string_view::npos) {
    return false;
  }
  size_t mark = out.size();
  bool blanked = false;
  size_t start = 0;
  for (;;) {
    size_t amp = word.find('&', start);
    std::string_view piece = word.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (has_token_shape(piece)) {
      out += kTokenMarker;
      blanked = true;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (!blanked) out.resize(mark);
  return blanked;
}

// Decides one word. Appends its replacement and answers true, or answers false when the word
// stays as it is (nothing appended). `previous_is_bearer` is updated for the next word.
bool blank_word(std::string_view word, bool& previous_is_bearer, std::string& out) {
  bool after_bearer = previous_is_bearer;
  previous_is_bearer = word.size() == 6 && ascii_iequals(word, "bearer");
  if (has_token_shape(word)) {
    out += kTokenMarker;
    return true;
  }
  if (after_bearer && word.size() >= kBearerValueMinBytes) {
    out += kTokenMarker;
    return true;
  }
  if (word.size() >= 3 && (word[0] == 'Q' || word[0] == 'q')) {
    // A key at the end of a sentence carries the sentence's full stop.
    size_t end = word.size();
    while (end > 0 && is_sentence_end(word[end - 1])) --end;
    if (has_key_shape(word.substr(0, end))) {
      out += kLicenceKeyMarker;
      out += word.substr(end);
      return true;
    }
  }
  return word.size() >= kTokenMinBytes && blank_query_tokens(word, out);
}

}  // namespace

void SecretBlanker::feed(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  bool& previous_is_bearer = previous_is_bearer_;
  size_t copied = 0;  // text before this offset is already in `out`
  size_t word_start = 0;
  size_t i = 0;
  std::string replacement;
  // Unchanged words are not copied one by one: the text is copied in runs up to each blanked word.
  auto end_word = [&](size_t word_end) {
    if (word_end == word_start) return;
    replacement.clear();
    if (!blank_word(text.substr(word_start, word_end - word_start), previous_is_bearer, replacement)) {
      return;
    }
    out.append(text.substr(copied, word_start - copied));
    out += replacement;
    copied = word_end;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char kind = kClasses[c];
    if (kind == kWordByte) {
      ++i;
      continue;
    }
    size_t length = kind == kAsciiSeparator ? 1 : white_space_length(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    end_word(i);
    i += length;
    word_start = i;
  }
  end_word(text.size());
  out.append(text.substr(copied));
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  SecretBlanker().feed(text, out);
  return out;
}

void redact_word(std::string& word, std::string& previous, std::string& out) {
  if (word.empty()) return;
  bool previous_is_bearer = previous == "bearer";
  if (!blank_word(word, previous_is_bearer, out)) out += word;
  previous = ascii_lowercase(word);
  word.clear();
}

}  // namespace quorvel
