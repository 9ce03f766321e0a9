// Quoting for the few places where the job is a script: every path and user name that goes into a
// "/bin/sh" script passes through `shell_quote`, and a script that goes into an AppleScript string
// (the administrator prompt) passes through `applescript_escape` after that.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel {

// The path as one single-quoted shell word: its text (invalid UTF-8 replaced by U+FFFD) with each
// ' written as '\''. Nothing inside single quotes is special to the shell, so the word arrives as
// one literal operand whatever the path holds.
std::string shell_quote(const std::filesystem::path& path);

// One command of a script: `word` (the command and its options, as written) and each operand
// through shell_quote, separated by single spaces.
std::string shell_command(std::string_view word,
                          std::initializer_list<std::filesystem::path> operands);

// The commands joined by " && ", so that the script stops at the first one that fails.
std::string shell_all(std::initializer_list<std::string> commands);

// The text made fit to stand between double quotes in an AppleScript: a backslash before every
// backslash, then before every double quote.
std::string applescript_escape(std::string_view text);

}  // namespace quorvel
