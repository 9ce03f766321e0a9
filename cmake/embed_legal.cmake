# Writes OUTPUT, a C++ source holding the two legal texts byte for byte: every byte is written as a
# \xNN escape, so no content of the texts can end or change the string literal.
# Usage: cmake -DEULA=<file> -DPRIVACY=<file> -DOUTPUT=<file> -P embed_legal.cmake

function(escaped_literal file out_var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # 24 bytes per source line keeps the generated file readable in a debugger.
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 24 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out_var} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

escaped_literal("${EULA}" eula)
escaped_literal("${PRIVACY}" privacy)

file(WRITE "${OUTPUT}" "// Generated from legal/*.md at build time; do not edit.
#include \"app/legal_texts.h\"

namespace quorvel {

namespace {
constexpr char kEula[] =
    ${eula};
constexpr char kPrivacy[] =
    ${privacy};
}  // namespace

std::string_view eula_markdown() { return {kEula, sizeof kEula - 1}; }
std::string_view privacy_markdown() { return {kPrivacy, sizeof kPrivacy - 1}; }

}  // namespace quorvel
")
