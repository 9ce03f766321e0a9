/*
 * Tests setup_app_store_runtime, which copies the user's installed runtime into a system folder
 * when the App Store receipt folder exists, and system_runtime_is_current, which decides whether
 * that copy can be skipped. The fixture points Services at a temporary directory and replaces
 * ditto and osascript with scripted fakes that record each call. It also collects every (status,
 * message) pair the setup reports. Each test builds a user runtime with install_user_runtime,
 * calls run(), then checks the reported steps, the copied files and which fake tools ran in what
 * order.
 */
#include "runtime/app_store_copy.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/runtime_dir.h"
#include "runtime/runtime_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using Step = std::pair<std::string, std::string>;

// The three messages the setup reports: while it works, after it succeeds, and on any failure;
// tests compare them exactly.
const char* kRunning = "Setting up Ombrine for the App Store version of DaVinci Resolve…";
const char* kDone = "Ombrine is set up for the App Store version of DaVinci Resolve.";
const char* kFailed =
    "Could not set up Ombrine for the App Store version of DaVinci Resolve. Ombrine works in "
    "DaVinci Resolve from blackmagicdesign.com.";

class AppStoreCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    services.paths = dir.paths();
    // The fake ditto copies the contents of its first argument into its second and creates the
    // destination, so a copy made through it leaves real files to check.
    tools.set_script("ditto", "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
    // The fake osascript's script comes from the fakes folder; in the first test its call is
    // followed by a ditto call, so it carries out the command the setup hands to the prompt.
    tools.set_script("osascript", read_text(fs::path(QUORVEL_FAKES_DIR) / "osascript_shell.sh"));
    // USER is set to the account name from the password database, and only when that lookup
    // succeeds.
    if (const passwd* me = getpwuid(getuid())) setenv("USER", me->pw_name, 1);
    // With the receipt folder present, every test runs as the App Store edition; the test for the
    // opposite removes it.
    fs::create_directories(app_store_receipt_dir(services.paths));
  }
  // A runtime installed for the user, with models when `models` is given.
  void install_user_runtime(const std::string& version, const std::string& models = "") {
    fs::path base = *runtime_dir(services.paths);
    write_text(base / version / "bin/python3", "#!/bin/sh\n");
    // Version 1.2.0 with models 7 writes {"version":"1.2.0","models_version":"7"} beside the 1.2.0
    // folder; without models the key is left out.
    std::string record = R"({"version":")" + version + "\"";
    if (!models.empty()) {
      write_text(base / version / "models/manifest.json", "{}");
      record += R"(,"models_version":")" + models + "\"";
    }
    write_text(base / "runtime.json", record + "}");
  }
  void run() {
    // Each report is appended in order, so tests can compare the whole sequence of steps.
    setup_app_store_runtime(services, [this](std::string_view status, std::string_view message) {
      steps.emplace_back(status, message);
    });
  }
  fs::path system_copy() const { return system_runtime_dir(services.paths); }
  std::vector<std::string> tools_run() const {
    std::vector<std::string> names;
    // Tool names in call order, as FakeTools recorded them.
    for (const auto& call : tools.calls()) names.push_back(call["tool"]);
    return names;
  }

  TempDir dir;
  // It must come after dir, whose path it uses; declaration order makes dir exist first.
  FakeTools tools{dir.path(), {"osascript", "ditto"}};
  Services services;
  std::vector<Step> steps;
};

TEST_F(AppStoreCopy, AHostileHomePathIsCopiedThroughThePromptAndRunsNothingElse) {
  // The home path holds quotes, backslashes, $(), backticks and a real newline; if any of it
  // reached a shell as code, pwned1 or pwned2 would appear.
  fs::path home = dir / "we'ird \"q\" \\ $(touch pwned1) `touch pwned2` \\n\nline";
  services.paths.home = home;
  install_user_runtime("1.2.0", "7");
  run();

  EXPECT_EQ(steps, (std::vector<Step>{{"running", kRunning}, {"ok", kDone}}));
  EXPECT_EQ(read_text(system_copy() / "runtime.json"),
            read_text(*runtime_dir(services.paths) / "runtime.json"));
  EXPECT_TRUE(fs::is_regular_file(system_copy() / "1.2.0/bin/python3"));
  EXPECT_TRUE(fs::is_regular_file(system_copy() / "1.2.0/models/manifest.json"));
  // The staging folder beside the system copy, with .incoming appended to its name, must be gone
  // after success.
  EXPECT_FALSE(fs::exists(fs::path(system_copy()) += ".incoming"));
  EXPECT_EQ(tools_run(), (std::vector<std::string>{"osascript", "ditto"}));
  for (const auto& where : {dir.path(), fs::current_path(), home}) {
    for (const char* name : {"pwned1", "pwned2"}) {
      EXPECT_FALSE(fs::exists(where / name)) << where / name;
    }
  }
  // The whole prompt script is one -e argument; the odd home path must not split it into more.
  auto script = tools.calls_of("osascript").at(0)["args"];
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[0], "-e");
  EXPECT_NE(script[1].get<std::string>().find(
                "with administrator privileges with prompt \"Quorvel needs your password once to "
                "set up Ombrine for the App Store version of DaVinci Resolve.\""),
            std::string::npos);
  // Now current: a second call does nothing at all.
  steps.clear();
  // The system copy is now current, so a second run reports nothing and does not prompt again.
  run();
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(tools.calls_of("osascript").size(), 1u);
}

TEST_F(AppStoreCopy, AWritableSystemFolderIsCopiedWithoutThePrompt) {
  install_user_runtime("1.2.0");
  // The parent exists and the test user can write it, so the copy is made without osascript.
  fs::create_directories(system_copy().parent_path());
  write_text(system_copy() / "0.9/bin/python3", "old");
  run();
  EXPECT_EQ(steps, (std::vector<Step>{{"running", kRunning}, {"ok", kDone}}));
  EXPECT_EQ(tools_run(), (std::vector<std::string>{"ditto"}));
  // The old 0.9 version is replaced, not merged into the new copy.
  EXPECT_FALSE(fs::exists(system_copy() / "0.9"));
  struct stat info {};
  ASSERT_EQ(::stat((system_copy() / "1.2.0/bin/python3").c_str(), &info), 0);
  // Group and other write bits are cleared on the copied files.
  EXPECT_EQ(info.st_mode & 022, 0u);
  // The system copy must be the only entry left in its parent.
  EXPECT_EQ(fs::directory_iterator(system_copy().parent_path())->path(), system_copy())
      << "the probe file was left behind";
}

TEST_F(AppStoreCopy, AScriptThatLeavesNoInterpreterReportsTheFailure) {
  install_user_runtime("1.2.0");
  tools.set_script("ditto", "mkdir -p \"$2\"\n");  // copies nothing
  run();
  // The interpreter is checked after copying, so a script that succeeds but copies nothing still
  // ends in the error message.
  EXPECT_EQ(steps, (std::vector<Step>{{"running", kRunning}, {"error", kFailed}}));

  steps.clear();
  tools.set_script("osascript", "exit 1\n");  // the prompt was cancelled
  run();
  EXPECT_EQ(steps, (std::vector<Step>{{"running", kRunning}, {"error", kFailed}}));
}

TEST_F(AppStoreCopy, NothingHappensWithoutTheAppStoreEditionOrARuntime) {
  // A missing runtime and a missing receipt each end without a report or a tool call.
  run();  // no runtime
  fs::remove_all(app_store_receipt_dir(services.paths));
  install_user_runtime("1.2.0");
  run();  // no receipt
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(tools.calls().empty());
}

// While another process's install holds the runtime folder, the copy could catch its runtime half
// replaced; that install makes the copy itself when it is done, so this one does nothing.
TEST_F(AppStoreCopy, NothingHappensWhileAnInstallHoldsTheRuntimeFolder) {
  install_user_runtime("1.2.0");
  // Holding the store lock plays the part of another install in progress.
  auto held = lock_runtime_store(services.paths, real_sleeper());
  ASSERT_TRUE(held);
  run();
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(fs::exists(system_copy()));

  held->reset();
  run();
  EXPECT_EQ(steps, (std::vector<Step>{{"running", kRunning}, {"ok", kDone}}));
}

TEST_F(AppStoreCopy, WhenTheSystemCopyCountsAsCurrent) {
  struct Case {
    const char* record;
    bool interpreter;
    std::optional<std::string> models;
    bool current;
  };
  // A copy counts as current when runtime.json parses, its version matches, bin/python3 exists,
  // and a string models_version equals the models asked for. A numeric models_version counts like
  // none when no models are asked. A string one fails when none are asked.
  const Case cases[] = {
      {R"({"version":"1.2.0"})", true, std::nullopt, true},
      {R"({"version":"1.2.0","models_version":7})", true, std::nullopt, true},
      {R"({"version":"1.2.0","models_version":"7"})", true, std::nullopt, false},
      {R"({"version":"1.2.0","models_version":"7"})", true, "7", true},
      {R"({"version":"1.2.0","models_version":"8"})", true, "7", false},
      {R"({"version":"1.2.0"})", true, "7", false},
      {R"({"version":"1.2.0"})", false, std::nullopt, false},
      {R"({"version":"1.2.1"})", true, std::nullopt, false},
      {R"(not json)", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty system copy.
    fs::remove_all(system_copy());
    write_text(system_copy() / "runtime.json", c.record);
    if (c.interpreter) write_text(system_copy() / "1.2.0/bin/python3", "");
    EXPECT_EQ(system_runtime_is_current(services.paths, "1.2.0", c.models), c.current)
        << c.record << " " << c.models.value_or("(none)");
  }
}

}  // namespace
}  // namespace quorvel
