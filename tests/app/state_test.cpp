/*
 * Tests for reading and writing the manager's state file, the manager marker and the paths both
 * use. parse_state is strict: any input that is not exactly the stored form gives an empty
 * AppState and never a partial one, while unknown keys of any shape are skipped. save_state writes
 * the four fields in a fixed pretty-printed form, drops all other keys, and on a failed write
 * leaves the old file whole. load_state never creates, repairs or blocks on the file.
 * write_manager_marker writes a compact JSON marker and swallows every failure.
 */
#include "app/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Only the four known keys are read; "extra" is skipped whatever it holds, and a null plug-in
// version reads as absent.
TEST(LoadState, ReadsTheFourFieldsAndIgnoresOtherKeys) {
  auto state = parse_state(R"({"installed_pro_version":"2.1.0","extra":{"a":[1,2]},
    "eula_accepted_version":"1.0","eula_accepted_at":1700000000,"installed_plugin_version":null})");
  EXPECT_EQ(state.installed_pro_version, "2.1.0");
  EXPECT_EQ(state.eula_accepted_version, "1.0");
  EXPECT_EQ(state.eula_accepted_at, 1700000000);
  EXPECT_FALSE(state.installed_plugin_version);
}

// Each of these rejects the whole document: duplicate known keys, trailing content, non-integer or
// out-of-range seconds (9223372036854775808 is one past INT64_MAX), wrong types, bad escapes or
// UTF-8, non-JSON whitespace, and 200 levels of nesting.
TEST(LoadState, AnythingButTheStoredFormReadsAsEmpty) {
  const std::string cases[] = {
      "",
      "   \n\t ",
      "\xEF\xBB\xBF{\"installed_pro_version\":\"1\"}",
      R"({"installed_pro_version":"1","installed_pro_version":"2"})",
      R"({"installed_pro_version":"1"} x)",
      R"({"installed_pro_version":"1","eula_accepted_at":1.5})",
      R"({"installed_pro_version":"1","eula_accepted_at":1e9})",
      R"({"installed_pro_version":"1","eula_accepted_at":"1"})",
      R"({"installed_pro_version":"1","eula_accepted_at":9223372036854775808})",
      R"({"installed_pro_version":1})",
      "{\"installed_pro_version\":\"\xC3\x28\"}",
      R"([{"installed_pro_version":"1"}])",
      R"({"installed_pro_version":"1")",
      R"({"installed_pro_version":"1",)",
      R"({"installed_pro_version":"1","eula_accepted_at":-1.5})",
      R"({"installed_pro_version":"1","eula_accepted_at":1E9})",
      R"({"installed_pro_version":"1","eula_accepted_at":10.0})",
      R"({"installed_pro_version":"1","eula_accepted_at":true})",
      R"({"installed_pro_version":"1","eula_accepted_at":-9223372036854775809})",
      R"({"installed_pro_version":"1","eula_accepted_version":null,"eula_accepted_version":"1.0"})",
      R"({"installed_pro_version":"1","installed_plugin_version":["1"]})",
      R"({"installed_pro_version":"1"}{})",
      R"({"installed_pro_version":"1"} //)",
      "x{\"installed_pro_version\":\"1\"}",
      "\v{\"installed_pro_version\":\"1\"}",
      "{\"installed_pro_version\":\"1\",\"\xFF\":1}",
      R"({"installed_pro_version":"\ud800"})",
      "null",
      R"("installed_pro_version")",
      "{'installed_pro_version':'1'}",
      R"({"installed_pro_version":"1","eula_accepted_at":01})",
      R"({"installed_pro_version":"1","eula_accepted_at":+1})",
      R"({"installed_pro_version":"1","eula_accepted_at":-})",
      R"({"installed_pro_version":"1","x":[1,]})",
      R"({"installed_pro_version":"1","x":{"a"}})",
      R"({"installed_pro_version":"1","x":"\q"})",
      R"({"installed_pro_version":"1","x":"\u12G4"})",
      R"({"installed_pro_version":"1","x":tru})",
      R"({"installed_pro_version":"1",})",
      R"({"installed_pro_version":"1" "eula_accepted_at":1})",
      "{\"installed_pro_version\":\"a\tb\"}",
      R"({"installed_pro_version":"\udc00"})",
      R"({"installed_pro_version":"\ud800\u0041"})",
      R"({"\u0069nstalled_pro_version":"1","installed_pro_version":"2"})",
      "{\"installed_pro_version\":\"1\",\"x\":" + std::string(200, '[') + std::string(200, ']') +
          "}",
  };
  // The input bytes are printed with any failure so the failing case can be told apart.
  for (const auto& bytes : cases) {
    EXPECT_EQ(parse_state(bytes), AppState{}) << bytes;
  }
}

// The full int64 range is accepted, and JSON whitespace (space, tab, CR, LF) may surround the
// object.
TEST(LoadState, AcceptsTheLargestSeconds) {
  EXPECT_EQ(parse_state(R"({"eula_accepted_at":-9223372036854775808})").eula_accepted_at,
            INT64_MIN);
  EXPECT_EQ(parse_state("\r\n {\"eula_accepted_at\":9223372036854775807} \n").eula_accepted_at,
            INT64_MAX);
}

// The stored form is two-space indented with keys in a fixed order (plugin, pro, EULA version,
// EULA time), absent fields written as null and no final newline.
TEST(SaveState, WritesTheStoredFormAndReadsItBack) {
  TempDir dir;
  auto paths = dir.paths();
  AppState state;
  state.installed_pro_version = "3.0.1";
  state.eula_accepted_at = 42;
  ASSERT_TRUE(save_state(paths, state));
  auto path = *paths.app_support() / "QuorvelManager" / "state.json";
  EXPECT_EQ(testing::read_text(path),
            "{\n  \"installed_plugin_version\": null,\n  \"installed_pro_version\": \"3.0.1\",\n"
            "  \"eula_accepted_version\": null,\n  \"eula_accepted_at\": 42\n}");
  EXPECT_EQ(load_state(paths), state);
}

// AppState aggregates list installed_plugin_version, installed_pro_version, eula_accepted_version
// and eula_accepted_at in that order; for example {{}, "2.0", {}, {}} sets only the Pro version.
TEST(LoadState, ReadsWhatTheStoredFormAllows) {
  struct Case {
    std::string bytes;
    AppState expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{\"eula_accepted_version\":\"1.0\"}\r\n\t ", {{}, {}, "1.0", {}}},
      {R"({"eula_accepted_version":"1.0","eula_accepted_at":null})", {{}, {}, "1.0", {}}},
      {R"({"installed_pro_version":"2.0","extra":1,"extra":"twice"})", {{}, "2.0", {}, {}}},
      {R"({"extra":{"eula_accepted_at":"x","eula_accepted_at":1.5},"installed_pro_version":"2.0"})",
       {{}, "2.0", {}, {}}},
      {R"({"a":[1,"x",null,{}],"b":1.5e300,"c":true,"d":null,"installed_plugin_version":"0.9"})",
       {"0.9", {}, {}, {}}},
      {R"({"installed_pro_version":"caf\u00e9 \"q\""})", {{}, "caf\xC3\xA9 \"q\"", {}, {}}},
      {"{\"note\":\"caf\xE9\",\"n\":{\"\xFF\":[\"\\ud800\"]},\"installed_pro_version\":\"2.0\"}",
       {{}, "2.0", {}, {}}},  // skipped members are not decoded
      {R"({"huge":1e400,"long":123456789012345678901234567890,"installed_pro_version":"2.0"})",
       {{}, "2.0", {}, {}}},
      {R"({"installed_pro_version":"\ud83d\ude00\t\/"})", {{}, "\xF0\x9F\x98\x80\t/", {}, {}}},
      {R"({"eula_accepted_at":-0})", {{}, {}, {}, 0}},
      {R"({"eula_accepted_at":0})", {{}, {}, {}, 0}},
      {R"({"eula_accepted_at":-5})", {{}, {}, {}, -5}},
  };
  // Duplicate unknown keys, undecodable skipped members, huge numbers and -0 (read as 0) are all
  // accepted.
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.bytes), c.expected) << c.bytes;
}

// A missing path, a folder and a FIFO all read as empty; for the FIFO, a load that blocked would
// hang this test.
TEST(LoadState, AMissingOrUnreadableFileReadsAsEmptyAndIsNotCreated) {
  TempDir dir;
  auto paths = dir.paths();
  EXPECT_EQ(load_state(paths), AppState{});
  EXPECT_FALSE(fs::exists(state_path(paths)));

  fs::create_directories(state_path(paths));  // a folder where the file should be
  EXPECT_EQ(load_state(paths), AppState{});

  fs::remove(state_path(paths));
  ASSERT_EQ(::mkfifo(state_path(paths).c_str(), 0666), 0);  // read, it would wait for a writer
  EXPECT_EQ(load_state(paths), AppState{});
}

// A file that fails to parse is neither rewritten nor removed by loading.
TEST(LoadState, ABadFileIsLeftAsItIs) {
  TempDir dir;
  auto paths = dir.paths();
  testing::write_text(state_path(paths), "{\"installed_pro_version\":1}");
  EXPECT_EQ(load_state(paths), AppState{});
  EXPECT_EQ(testing::read_text(state_path(paths)), "{\"installed_pro_version\":1}");
}

TEST(SaveState, WritesOnlyTheFourKeysAfterExtrasWereRead) {
  TempDir dir;
  auto paths = dir.paths();
  testing::write_text(state_path(paths),
                      R"({"zeta":[1],"installed_plugin_version":"0.9","eula_accepted_at":7})");
  ASSERT_TRUE(save_state(paths, load_state(paths)));
  EXPECT_EQ(testing::read_text(state_path(paths)),
            "{\n  \"installed_plugin_version\": \"0.9\",\n  \"installed_pro_version\": null,\n"
            "  \"eula_accepted_version\": null,\n  \"eula_accepted_at\": 7\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(state_path(paths).parent_path()),
                          fs::directory_iterator()),
            1);
}

// The file-size limit is set in a forked child so it cannot affect the test process; with SIGXFSZ
// ignored, an over-limit write fails with an error instead of killing the child.
TEST(SaveState, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  auto paths = dir.paths();
  AppState old_state;
  old_state.installed_pro_version = "1.0.0";
  ASSERT_TRUE(save_state(paths, old_state));
  auto before = testing::read_text(state_path(paths));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The size limit stands in for a full disk: the write stops after 10 bytes.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 10 bytes, so the child cannot raise them again.
    rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    AppState new_state = old_state;
    new_state.eula_accepted_version = "1.0";
    auto saved = save_state(paths, new_state);
    // _exit skips atexit handlers in the child; it exits 0 only if the save reported failure with
    // a message.
    _exit(!saved.ok() && !saved.error().message.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  // The old bytes are intact, so the save must not truncate the file in place before the new
  // content is fully written.
  EXPECT_EQ(testing::read_text(state_path(paths)), before);
  EXPECT_EQ(load_state(paths), old_state);
}

// A file where the QuorvelManager folder should be makes creating the folder fail, and save_state
// reports this as an error with a message.
TEST(SaveState, AFolderThatCannotBeMadeIsTheError) {
  TempDir dir;
  auto paths = dir.paths();
  testing::write_text(*paths.app_support() / "QuorvelManager", "a file, not a folder");
  auto saved = save_state(paths, AppState{});
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().message.empty());
}

// Without a home the path is relative, so the save below lands under the working folder; the chdir
// stays in effect for the rest of the process.
TEST(StatePath, BelowApplicationSupportElseRelativeToTheWorkingFolder) {
  TempDir dir;
  auto paths = dir.paths();
  EXPECT_EQ(state_path(paths), dir / "home/Library/Application Support/QuorvelManager/state.json");

  Paths homeless = paths;
  homeless.home.reset();
  EXPECT_TRUE(state_path(homeless).is_relative());
  EXPECT_EQ(state_path(homeless).lexically_normal(), fs::path("QuorvelManager/state.json"));

  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  AppState state;
  state.installed_pro_version = "4.0";
  ASSERT_TRUE(save_state(homeless, state));
  EXPECT_TRUE(fs::is_regular_file(dir / "QuorvelManager/state.json"));
  EXPECT_EQ(load_state(homeless), state);
}

// Only the exact text "1.0" counts: padding, extra zeros, surrounding spaces, an empty string and
// a missing value are all refused.
TEST(EulaAccepted, OnlyTheExactVersionText) {
  struct Case {
    std::optional<std::string> version;
    bool accepted;
  };
  const Case cases[] = {
      {"1.0", true},   {std::nullopt, false}, {"1.00", false}, {"1", false},
      {"1.0 ", false}, {" 1.0", false},       {"", false},     {"2.0", false},
  };
  for (const auto& c : cases) {
    AppState state;
    state.eula_accepted_version = c.version;
    EXPECT_EQ(eula_accepted(state), c.accepted) << c.version.value_or("(none)");
  }
}

// With default Paths the folder is the absolute /Library path; a test root prefixes it.
TEST(SystemDataDir, TheMachineWideFolderBelowRoot) {
  TempDir dir;
  EXPECT_EQ(system_data_dir(dir.paths()), dir / "root/Library/Application Support/Quorvel");
  EXPECT_EQ(system_data_dir(Paths{}), fs::path("/Library/Application Support/Quorvel"));
}

// The marker is compact JSON with sorted keys; a second write replaces the first and leaves no
// other entry in the folder.
TEST(ManagerMarker, ExactBytesAndTheLastStartWins) {
  TempDir dir;
  auto paths = dir.paths();
  auto folder = *paths.app_support() / "Quorvel";
  write_manager_marker(paths, 1700000000);
  EXPECT_EQ(testing::read_text(folder / "manager.json"),
            R"({"ombrine_check":true,"schema":1,"version":"0.1.24","written_at":1700000000})");
  write_manager_marker(paths, 1700000123);
  EXPECT_EQ(testing::read_text(folder / "manager.json"),
            R"({"ombrine_check":true,"schema":1,"version":"0.1.24","written_at":1700000123})");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Renaming the temporary file over a non-empty folder fails, so the folder's contents stay and the
// temporary file is deleted.
TEST(ManagerMarker, AFailedRenameKeepsTheOldMarkerAndRemovesTheTemporary) {
  TempDir dir;
  auto paths = dir.paths();
  auto folder = *paths.app_support() / "Quorvel";
  // A full folder in the marker's place cannot be replaced by a file.
  testing::write_text(folder / "manager.json" / "kept", "old");
  write_manager_marker(paths, 1700000000);
  EXPECT_EQ(testing::read_text(folder / "manager.json" / "kept"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A file where the folder should be is left untouched; without a home, unlike the state file, no
// marker is written relative to the working folder.
TEST(ManagerMarker, EveryFailureIsSwallowed) {
  TempDir dir;
  auto paths = dir.paths();
  testing::write_text(*paths.app_support() / "Quorvel", "a file, not a folder");
  EXPECT_NO_THROW(write_manager_marker(paths, 1));
  EXPECT_EQ(testing::read_text(*paths.app_support() / "Quorvel"), "a file, not a folder");

  Paths homeless = paths;
  homeless.home.reset();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  write_manager_marker(homeless, 1);
  EXPECT_FALSE(fs::exists(dir / "Quorvel"));
  EXPECT_FALSE(fs::exists(dir / "Library"));
}

}  // namespace
}  // namespace quorvel
