// The recording stand-ins for macOS tools, as the program meets them: started through PATH by the
// process runner.
#include "support/fake_tools.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::FakeTools;
using testing::TempDir;

// Starts argv through run_process, optionally in cwd. On a failed start it marks the test failed
// but still returns an empty output, so later expectations run instead of dereferencing an error.
ProcessOutput run(std::vector<std::string> argv, std::optional<fs::path> cwd = std::nullopt) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = std::move(cwd);
  auto output = run_process(spec);
  EXPECT_TRUE(output.ok());
  return output.ok() ? *output : ProcessOutput{};
}

TEST(FakeTools, RecordEveryCallAndAnswerFromTheirFixtures) {
  TempDir dir;
  FakeTools fakes(dir.path(), {"sw_vers", "pgrep", "osascript"});
  fakes.set_stdout("sw_vers", "11.7.10\n");
  fakes.set_stderr("pgrep", "no match\n");
  fakes.set_exit("pgrep", 1);
  // The script sees its arguments: $# is 2 for "-e" and the script text, $2 is that text, and exit
  // 7 becomes the exit code seen by the caller.
  fakes.set_script("osascript", "echo \"script got $#: $2\"; exit 7\n");

  auto version = run({"sw_vers", "-productVersion"}, dir.path());
  EXPECT_EQ(version.out, "11.7.10\n");
  EXPECT_EQ(version.exit_code, 0);
  auto search = run({"pgrep", "-x", "Resolve"});
  EXPECT_EQ(search.err, "no match\n");
  EXPECT_EQ(search.exit_code, 1);
  auto prompt = run({"osascript", "-e", "do shell script \"x\" with administrator privileges"});
  EXPECT_EQ(prompt.out, "script got 2: do shell script \"x\" with administrator privileges\n");
  EXPECT_EQ(prompt.exit_code, 7);

  // Records come back in call order, one per run, each with the tool name, its arguments without
  // the program name, and the working directory.
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["tool"], "sw_vers");
  EXPECT_EQ(calls[0]["args"], nlohmann::json::array({"-productVersion"}));
  EXPECT_EQ(calls[0]["cwd"], dir.path().string());
  EXPECT_EQ(fakes.calls_of("pgrep")[0]["args"], nlohmann::json::array({"-x", "Resolve"}));
}

// Once removed, the tool cannot be found, so run_process fails with code "spawn" and nothing is
// recorded.
TEST(FakeTools, ARemovedToolCannotBeStarted) {
  TempDir dir;
  FakeTools fakes(dir.path(), {"quorvel-fake-only"});
  fakes.remove("quorvel-fake-only");
  ProcessSpec spec;
  spec.argv = {"quorvel-fake-only"};
  auto output = run_process(spec);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().code, "spawn");
  EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace quorvel
