/*
 * Checks the quoting helpers two ways. Golden tables pin the exact text that shell_quote,
 * applescript_escape, shell_command and shell_all produce. End-to-end runs send hostile paths
 * through a real /bin/sh, and through a fake osascript that undoes the AppleScript escaping before
 * calling the shell, to a fake ditto that records its arguments. Each path must reach ditto as
 * exactly one literal operand, and no injected touch may create the pwned file.
 */
#include "platform/quoting.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::FakeTools;
using testing::TempDir;

// Everything is wrapped in single quotes; an inner quote becomes close, escaped quote, reopen, so
// it's turns into 'it'\''s'. The empty path still gives '', and a lone \xFF byte comes out as a
// different three-byte sequence while the other multibyte text passes unchanged.
TEST(ShellQuote, GoldenTable) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"/Library/OFX/Plugins/QuorvelPro.ofx.bundle",
       "'/Library/OFX/Plugins/QuorvelPro.ofx.bundle'"},
      {"/Users/o'brien/Mac HD", "'/Users/o'\\''brien/Mac HD'"},
      {"''", "''\\'''\\'''"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash\\", "'back\\slash\\'"},
      {"$(touch x)", "'$(touch x)'"},
      {"`id`;rm -rf ~", "'`id`;rm -rf ~'"},
      {"line\nbreak", "'line\nbreak'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"bad\xFF"
       "byte",
       "'bad\xEF\xBF\xBD"
       "byte'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.path), c.quoted) << c.path;
}

// Only double quotes and backslashes get a backslash; $, backticks and newlines pass through
// untouched, left to the shell quoting inside the AppleScript string.
TEST(AppleScriptEscape, GoldenTable) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},
      {"'it'\\''s'", "'it'\\\\''s'"},
      {"$(x) `y`\nz", "$(x) `y`\nz"},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_escape(c.text), c.escaped) << c.text;
}

TEST(ShellCommand, EachOperandQuotedAndTheCommandsJoinedToStopAtAFailure) {
  EXPECT_EQ(shell_command("chmod -R go-w", {}), "chmod -R go-w");
  // shell_command quotes each operand but not the command text itself, and shell_all joins with &&
  // so a later command runs only if the one before succeeded.
  EXPECT_EQ(shell_all({shell_command("mv", {"/a b", "/it's"}), shell_command("rm -rf", {"/x"})}),
            "mv '/a b' '/it'\\''s' && rm -rf '/x'");
  EXPECT_EQ(shell_all({"true"}), "true");
  // With no commands the result is an empty string, not a lone &&.
  EXPECT_EQ(shell_all({}), "");
}

// Paths a user or a download could hand us; none may change what the script does.
std::vector<std::string> hostile_paths(const std::filesystem::path& pwned) {
  // Each entry tries another way out of the quoting: closing the quote, command substitution,
  // backticks, mixed quotes and backslashes, a newline, a trailing backslash, and an operand that
  // looks like an option.
  std::string p = pwned.string();
  return {
      "/Library/OFX/Plugins/QuorvelPro.ofx.bundle",
      "/tmp/it's here",
      "/tmp/x'; touch " + p + "; echo '",
      "/tmp/$(touch " + p + ")",
      "/tmp/`touch " + p + "`",
      "/tmp/a\"b\\\"; touch " + p + "; \"",
      "/tmp/line\ntouch " + p,
      "/tmp/back\\slash\\",
      "-rf",
  };
}

std::string ditto_script(const std::string& from, const std::string& to) {
  return "ditto " + shell_quote(from) + " " + shell_quote(to);
}

void expect_one_literal_operand_each(const FakeTools& fakes, const std::string& from,
                                     const std::filesystem::path& pwned) {
  auto calls = fakes.calls_of("ditto");
  ASSERT_FALSE(calls.empty()) << from;
  // calls.back() is the run just made; its args must be exactly two elements, the path and the
  // destination, with nothing split or joined.
  EXPECT_EQ(calls.back()["args"], nlohmann::json::array({from, "/dest dir"})) << from;
  EXPECT_FALSE(std::filesystem::exists(pwned)) << from;
}

TEST(ShellQuote, EveryPathArrivesAsOneLiteralOperandThroughTheShell) {
  TempDir dir;
  FakeTools fakes(dir.path(), {"ditto"});
  auto pwned = dir / "pwned";
  for (const auto& path : hostile_paths(pwned)) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", ditto_script(path, "/dest dir")};
    auto run = run_process(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    expect_one_literal_operand_each(fakes, path, pwned);
  }
}

// Stands in for the administrator prompt: takes the one AppleScript command the program sends,
// undoes its string escaping as AppleScript would, and runs the script with /bin/sh.
constexpr const char* kFakeOsascript = R"(import subprocess, sys
prefix, suffix = 'do shell script "', '" with administrator privileges'
args = sys.argv[1:]
if len(args) != 2 or args[0] != "-e" or not args[1].startswith(prefix) or not args[1].endswith(suffix):
    sys.exit(90)
body, script, i = args[1][len(prefix):-len(suffix)], "", 0
while i < len(body):
    if body[i] == '"':
        sys.exit(91)  # an unescaped quote would end the AppleScript string early
    if body[i] == "\\":
        i += 1
        if i == len(body):
            sys.exit(92)
    script += body[i]
    i += 1
sys.exit(subprocess.call(["/bin/sh", "-c", script]))
)";

TEST(AppleScriptEscape, EveryPathArrivesAsOneLiteralOperandThroughOsascript) {
  TempDir dir;
  FakeTools fakes(dir.path(), {"osascript", "ditto"});
  testing::write_text(dir / "osascript.py", kFakeOsascript);
  // The fake exits 90 on an unexpected command shape, 91 on an unescaped quote and 92 on a
  // trailing backslash, so a nonzero exit_code shows which check refused the text.
  fakes.set_script("osascript", "exec python3 '" + (dir / "osascript.py").string() + "' \"$@\"\n");
  auto pwned = dir / "pwned";
  for (const auto& path : hostile_paths(pwned)) {
    // The ditto script is shell-quoted first and then escaped for the AppleScript string; the fake
    // undoes the AppleScript layer and hands the rest to /bin/sh.
    std::string apple = "do shell script \"" + applescript_escape(ditto_script(path, "/dest dir")) +
                        "\" with administrator privileges";
    ProcessSpec spec;
    spec.argv = {"osascript", "-e", apple};
    auto run = run_process(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 0) << path << "\n" << run->err;
    expect_one_literal_operand_each(fakes, path, pwned);
  }
}

}  // namespace
}  // namespace quorvel
