// The privacy filter of report logs: the text is split into words at white space and at the
// punctuation of assignments, JSON and markup, and every word that looks like a token, a bearer
// value or a product key is replaced by a marker. Separators reach the output unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kTokenMarker = "[removed: token]";
inline constexpr std::string_view kLicenceKeyMarker = "[removed: licence key]";

// `text` must be valid UTF-8 (logs are decoded lossily first).
std::string redact_secrets(std::string_view text);

// The same filter for a text that arrives in pieces, each ending at a separator (a log read line
// by line): the previous word carries over from one piece to the next.
class SecretBlanker {
 public:
  // Appends the blanked piece to `out`.
  void feed(std::string_view piece, std::string& out);

 private:
  bool previous_is_bearer_ = false;
};

// Ends the current word: appends it, or its marker, to `out`; `previous` becomes the word in ASCII
// lower case and `word` is emptied. An empty word changes nothing.
void redact_word(std::string& word, std::string& previous, std::string& out);

}  // namespace quorvel
