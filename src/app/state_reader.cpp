/*
 * Reads a byte string as exactly one JSON object. The four known members are decoded into an
 * AppState, and every other member is only checked for syntax and then skipped. Reader walks the
 * input with a single cursor: document() drives the top-level object, member() dispatches by key,
 * and skip_value/skip_container recurse through unknown values. Any syntax error, a known key
 * given twice, a known value of the wrong type, invalid UTF-8 in a decoded string, or bytes left
 * after the object makes the whole read return none. read_stored_state uses a fresh Reader for
 * each call.
 */
#include "app/state_reader.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/text.h"

namespace quorvel {

namespace {

// Deeper nesting than this inside a skipped member reads as a broken file rather than
// exhausting the stack.
constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}

  std::optional<AppState> document() {
    AppState state;
    // Marks which known keys have appeared, indexed as kKeys in member(), so that a repeated key
    // is rejected. Absent keys leave their AppState fields at their defaults.
    bool seen[4] = {};
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    // An empty object "{}" is accepted and yields a default AppState.
    if (!take('}')) {
      do {
        skip_space();
        auto key = string(true);
        skip_space();
        if (!key || !take(':')) return std::nullopt;
        skip_space();
        if (!member(*key, state, seen)) return std::nullopt;
        skip_space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_space();
    // Only whitespace may follow the closing brace, so input such as "{}x" or two objects back to
    // back is rejected.
    if (pos_ != s_.size()) return std::nullopt;
    return state;
  }

 private:
  // Indexes 0 to 2 of kKeys pair with texts[i], and index 3 is the integer field. Unknown keys are
  // not tracked in seen, so they may repeat freely.
  bool member(const std::string& key, AppState& state, bool (&seen)[4]) {
    std::optional<std::string>* texts[3] = {&state.installed_plugin_version,
                                            &state.installed_pro_version,
                                            &state.eula_accepted_version};
    static constexpr std::string_view kKeys[4] = {"installed_plugin_version",
                                                  "installed_pro_version", "eula_accepted_version",
                                                  "eula_accepted_at"};
    for (int i = 0; i < 4; ++i) {
      if (key != kKeys[i]) continue;
      if (seen[i]) return false;  // a field given twice
      seen[i] = true;
      // A null value leaves the field unset, just as if the key were absent.
      if (literal("null")) return true;
      // A failed string parse is stored as none, and that fails the whole document.
      if (i < 3) return (*texts[i] = string(true)).has_value();
      // Only an integral number that fits int64 is accepted here; values such as 1.5 or 1e3 reject
      // the document.
      return (state.eula_accepted_at = integer()).has_value();
    }
    return skip_value(1);
  }

  bool skip_value(int depth) {
    // Running out of input where a value is expected, as in {"a": at the end, fails here.
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"':
        return string(false).has_value();
      case '{':
        return skip_container('}', depth, true);
      case '[':
        return skip_container(']', depth, false);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any other lead character goes to number(), which rejects everything not starting with
        // '-' or a digit.
        return number().has_value();
    }
  }

  bool skip_container(char close, int depth, bool keyed) {
    // Consumes the opening bracket that skip_value has already matched.
    ++pos_;
    skip_space();
    if (take(close)) return true;
    do {
      skip_space();
      if (keyed) {
        if (!string(false)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
      }
      // A trailing comma, as in [1,], fails because skip_value then sees the closing bracket and
      // number() rejects it.
      if (!skip_value(depth + 1)) return false;
      skip_space();
    } while (take(','));
    return take(close);
  }

  // A JSON text, decoded when `decode` (then its bytes must be valid UTF-8 and its escapes
  // whole code points); otherwise only its syntax is checked.
  std::optional<std::string> string(bool decode) {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') {
        // Validity is checked on the decoded bytes, so it covers both raw bytes and bytes produced
        // by escapes.
        if (decode && !is_valid_utf8(out)) return std::nullopt;
        return out;
      }
      // Raw control characters must appear escaped inside a string.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        if (decode) out.push_back(static_cast<char>(c));
        continue;
      }
      if (!escape(decode, out)) return std::nullopt;
    }
    // The input ended before the closing quote.
    return std::nullopt;
  }

  bool escape(bool decode, std::string& out) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_++];
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
    // kSimple[i] maps to kDecoded[i]; for example, 'n' at index 5 gives '\n'.
    if (auto at = kSimple.find(c); at != std::string_view::npos) {
      out.push_back(kDecoded[at]);
      return true;
    }
    if (c != 'u') return false;
    auto unit = hex4();
    if (!unit) return false;
    // An undecoded string only needs four hex digits here; surrogate pairing is not checked.
    if (!decode) return true;
    uint32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!literal("\\u")) return false;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(code, out);
    return true;
  }

  std::optional<uint32_t> hex4() {
    // Fewer than four bytes left fails. All four must be hex digits, so "12g4" or "0x12" stops
    // early and fails the end check.
    if (s_.size() - pos_ < 4) return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, value, 16);
    if (error != std::errc() || end != s_.data() + pos_ + 4) return std::nullopt;
    pos_ += 4;
    return value;
  }

  // Uses 1 to 4 bytes by range; for example, U+00E9 gives 0xC3 0xA9.
  static void append_utf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // A JSON number's text; `integral` tells whether it had neither fraction nor exponent.
  struct NumberText {
    std::string_view text;
    bool integral;
  };

  std::optional<NumberText> number() {
    size_t start = pos_;
    take('-');
    // After a leading 0 no more integer digits are taken, so "01" stops after the 0 and the caller
    // then fails on the '1'.
    if (take('0')) {
    } else if (!digits()) {
      return std::nullopt;
    }
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digits()) return std::nullopt;
    }
    if (take('e') || take('E')) {
      integral = false;
      // The exponent sign is optional, but at least one exponent digit is required.
      if (!take('+')) take('-');
      if (!digits()) return std::nullopt;
    }
    return NumberText{s_.substr(start, pos_ - start), integral};
  }

  // An integer without fraction or exponent that fits a signed 64-bit number.
  std::optional<int64_t> integer() {
    // An out-of-range value such as 9223372036854775808 makes from_chars fail, which gives none.
    auto found = number();
    if (!found || !found->integral) return std::nullopt;
    int64_t value = 0;
    const char* first = found->text.data();
    const char* last = first + found->text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the input, so a short remainder simply compares unequal.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // This is a view, so the bytes must outlive the Reader; read_stored_state uses a temporary
  // within the call.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<AppState> read_stored_state(std::string_view bytes) {
  return Reader(bytes).document();
}

}  // namespace quorvel
