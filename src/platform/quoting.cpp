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

// Each piece is appended on its own: a chain of + over temporaries here makes GCC's optimiser warn
// of overlapping copies that cannot happen.
std::string shell_command(std::string_view word,
                          std::initializer_list<std::filesystem::path> operands) {
  std::string line(word);
  for (const auto& operand : operands) {
    line += ' ';
    line += shell_quote(operand);
  }
  return line;
}

std::string shell_all(std::initializer_list<std::string> commands) {
  std::string script;
  for (const auto& command : commands) {
    if (!script.empty()) script += " && ";
    script += command;
  }
  return script;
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
