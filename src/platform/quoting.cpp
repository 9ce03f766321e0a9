#include "platform/quoting.h"

#include "platform/text.h"

namespace quorvel {

std::string shell_quote(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (char c : lossy_utf8(path.native())) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace quorvel
