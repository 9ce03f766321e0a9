/*
 * Checks how the status record for the page is built and written out. build_status joins a
 * recorded AppState with what Services finds under its paths: plug-in bundles in the plug-ins
 * folder, the runtime's runtime.json and binary, and a stored runtime message. serialize_status
 * writes the record as a JSON object with twelve keys in a fixed order, plus check_error when that
 * is set. current_status takes the Manager and reads the recorded state from disk instead of being
 * handed it. Each case makes its own TempDir and points services.paths at it, so files placed for
 * one case never reach another.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "support/installed_plugin.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

// The exact text for a default AppState and an empty folder. Every version is null and
// eula_accepted is false, yet state is still "installed"; app_version and eula_version are filled
// even here. The CmdStatus test below expects this same text.
const char* kEmptyStatus =
    R"({"state":"installed","message":"Quorvel isn't installed yet. Click \"Check for updates\" to get it.",)"
    R"("plugin_version":null,"latest_version":null,"pro_version":null,"pro_latest_version":null,)"
    R"("app_version":"0.1.24","eula_accepted":false,"eula_version":"1.0","runtime_version":null,)"
    R"("runtime_needed":false,"runtime_message":null})";

// A default AppState records no plug-in, so the empty temporary folder must give kEmptyStatus byte
// for byte, key order included.
TEST(Status, TheEmptyStateGivesTheExactRecord) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  EXPECT_EQ(serialize_status(build_status(AppState{}, services)), kEmptyStatus);
}

TEST(Status, CarriesTheStateTheRuntimeAndTheLastRuntimeMessage) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  // The runtime is laid out as runtime.json naming 3.11-r2 plus that version's bin/python3; an
  // empty file is enough for the status to report runtime_version 3.11-r2.
  auto runtime = *services.paths.app_support() / "Quorvel/runtime";
  testing::write_text(runtime / "runtime.json", R"({"version":"3.11-r2"})");
  testing::write_text(runtime / "3.11-r2/bin/python3", "");
  // The stored text comes back as runtime_message, with its inner quotes escaped in the JSON.
  store_runtime_message(services, "the runtime download failed: \"disk full\"");
  // Both recorded versions are shown below, and a version is shown only while its own bundle is in
  // place, so the call without a name must place the Pro bundle next to the plain one.
  testing::place_plugin_bundle(services.paths);
  testing::place_plugin_bundle(services.paths, "Quorvel.ofx.bundle");
  // The first two fields are installed_plugin_version and installed_pro_version; with the other
  // two set as here, eula_accepted serializes as true.
  AppState state{"0.9", "2.1.0", "1.0", 1700000000};

  // latest_version and pro_latest_version stay null because build_status makes no update check.
  EXPECT_EQ(serialize_status(build_status(state, services)),
            R"({"state":"installed","message":"The plug-in is installed and ready to use.",)"
            R"("plugin_version":"0.9","latest_version":null,"pro_version":"2.1.0",)"
            R"("pro_latest_version":null,"app_version":"0.1.24","eula_accepted":true,)"
            R"("eula_version":"1.0","runtime_version":"3.11-r2","runtime_needed":false,)"
            R"("runtime_message":"the runtime download failed: \"disk full\""})");

  // Storing nullopt clears the message, so the next build has no runtime_message.
  store_runtime_message(services, std::nullopt);
  EXPECT_EQ(build_status(state, services).runtime_message, std::nullopt);
}

// The ready sentence only when a plug-in is recorded and its own bundle is in the plug-ins folder
// ("Quorvel.ofx.bundle" for the plain version, "QuorvelPro.ofx.bundle" for the Pro version); an
// empty text records nothing. A recorded version whose bundle has gone is not shown as installed,
// and with the Pro bundle gone the card says so, whatever else is there.
TEST(Status, SaysReadyOnlyWithAPlugInRecordedAndItsOwnBundleInPlace) {
  const char* kPro = "QuorvelPro.ofx.bundle";
  const char* kPlain = "Quorvel.ofx.bundle";
  // One case: the recorded plain and Pro versions, the folders placed, and the message and shown
  // versions expected. A shown version is nullopt whenever its bundle is absent, even if it is
  // recorded.
  struct Row {
    const char* name;
    std::optional<std::string> plugin, pro;
    std::vector<const char*> bundles;  // the folders in the plug-ins folder
    const char* message;
    std::optional<std::string> plugin_shown, pro_shown;
  };
  // Only the exact bundle name counts: a set-aside copy, another of our names or another vendor's
  // bundle does not. A bundle with nothing recorded is still "not installed". With both recorded,
  // losing the plain bundle still reads ready, while losing the Pro one gives kProGoneMessage.
  const Row rows[] = {
      {"neither", std::nullopt, std::nullopt, {}, kNotInstalledMessage, {}, {}},
      {"both empty", "", "", {}, kNotInstalledMessage, {}, {}},
      {"plain only, in place", "0.9", std::nullopt, {kPlain}, kReadyMessage, "0.9", {}},
      {"plain only, the Pro bundle there", "0.9", std::nullopt, {kPro}, kPluginGoneMessage, {}, {}},
      {"Pro only, in place", std::nullopt, "2.1.0", {kPro}, kReadyMessage, {}, "2.1.0"},
      {"Pro only, the plain bundle there",
       std::nullopt,
       "2.1.0",
       {kPlain},
       kPluginGoneMessage,
       {},
       {}},
      {"Pro only, another name of ours",
       std::nullopt,
       "2.1.0",
       {"QuorvelBeta.ofx.bundle"},
       kPluginGoneMessage,
       {},
       {}},
      {"both, both in place", "0.9", "2.1.0", {kPro, kPlain}, kReadyMessage, "0.9", "2.1.0"},
      {"both, the plain bundle gone", "0.9", "2.1.0", {kPro}, kReadyMessage, {}, "2.1.0"},
      {"both, the Pro bundle gone", "0.9", "2.1.0", {kPlain}, kProGoneMessage, "0.9", {}},
      {"both, both gone", "0.9", "2.1.0", {}, kPluginGoneMessage, {}, {}},
      {"only another vendor's bundle",
       std::nullopt,
       "2.1.0",
       {"Other.ofx.bundle"},
       kPluginGoneMessage,
       {},
       {}},
      {"only a set-aside copy",
       std::nullopt,
       "2.1.0",
       {".QuorvelPro.ofx.bundle.old-abc123"},
       kPluginGoneMessage,
       {},
       {}},
      {"nothing recorded, a bundle there",
       std::nullopt,
       std::nullopt,
       {kPro},
       kNotInstalledMessage,
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Services services;
    services.paths = dir.paths();
    // Each name becomes a folder directly under the plug-ins folder.
    for (const char* bundle : row.bundles) testing::place_plugin_bundle(services.paths, bundle);
    AppState state;
    state.installed_plugin_version = row.plugin;
    state.installed_pro_version = row.pro;
    StatusView status = build_status(state, services);
    // state is "installed" in every row; only the message and the shown versions tell the cases
    // apart.
    EXPECT_EQ(status.state, "installed");
    EXPECT_EQ(status.message, row.message);
    EXPECT_EQ(status.plugin_version, row.plugin_shown);
    EXPECT_EQ(status.pro_version, row.pro_shown);
  }
}

// A file with a bundle's name is no bundle; a link to a bundle folder (a build of the user's own)
// is one.
TEST(Status, ABundleIsAFolderOrALinkToOne) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  AppState state;
  state.installed_pro_version = "2.1.0";
  // The returned path is the Elsewhere folder; its parent is the plug-ins folder, and Elsewhere
  // later serves as the link's target.
  auto plugins = testing::place_plugin_bundle(services.paths, "Elsewhere").parent_path();
  // A regular file under the Pro bundle's name does not count, so the recorded Pro version reads
  // as gone.
  testing::write_text(plugins / "QuorvelPro.ofx.bundle", "not a folder");
  EXPECT_EQ(build_status(state, services).message, kPluginGoneMessage);

  // The file has to go first, since the link is made under the same name; a directory symlink to
  // Elsewhere then counts as the bundle.
  std::filesystem::remove(plugins / "QuorvelPro.ofx.bundle");
  std::filesystem::create_directory_symlink(plugins / "Elsewhere",
                                            plugins / "QuorvelPro.ofx.bundle");
  EXPECT_EQ(build_status(state, services).message, kReadyMessage);
}

TEST(Status, ACheckErrorComesAfterTheTwelveKeysOnlyWhenSet) {
  StatusView status;
  auto keys = [&] {
    std::vector<std::string> names;
    // ordered_json keeps keys in the order serialize_status wrote them, so the comparison below
    // checks order as well as names.
    auto parsed = nlohmann::ordered_json::parse(serialize_status(status));
    for (const auto& item : parsed.items()) names.push_back(item.key());
    return names;
  };
  const std::vector<std::string> twelve = {
      "state",           "message",        "plugin_version",
      "latest_version",  "pro_version",    "pro_latest_version",
      "app_version",     "eula_accepted",  "eula_version",
      "runtime_version", "runtime_needed", "runtime_message"};
  EXPECT_EQ(keys(), twelve);
  // Once set, check_error is written as a thirteenth key at the end; while unset it is left out
  // entirely rather than written as null.
  status.check_error = "Couldn't check for updates: why.";
  auto thirteen = twelve;
  thirteen.push_back("check_error");
  EXPECT_EQ(keys(), thirteen);
}

TEST(Status, EveryFieldInItsPlace) {
  // Each field gets a distinct value, so a value written under the wrong key would show. Unset
  // optionals come out null, and app_version is taken from the view itself.
  StatusView status;
  status.state = "update";
  status.message = "m";
  status.latest_version = "a";
  status.pro_latest_version = "b";
  status.app_version = "v";
  status.eula_version = "e";
  status.runtime_needed = true;
  EXPECT_EQ(serialize_status(status),
            R"({"state":"update","message":"m","plugin_version":null,"latest_version":"a",)"
            R"("pro_version":null,"pro_latest_version":"b","app_version":"v",)"
            R"("eula_accepted":false,"eula_version":"e","runtime_version":null,)"
            R"("runtime_needed":true,"runtime_message":null})");
}

// With a plug-in installed and no update check to go by, the card asks to finish the set-up
// unless something this run learned says the runtime is in place or not needed; a failed runtime
// install that still stands asks for it whatever is installed. Without a plug-in, the plug-in
// comes first.
TEST(Status, TheRuntimeSetUpIsUnfinishedUntilSomethingSaysOtherwise) {
  const char* ready = R"({"state":"ready","summary":"Ombrine ready"})";
  const char* needs_setup = R"({"state":"needs_setup","summary":"Ombrine needs setup"})";
  // A kept panel answer: whether the query succeeded, its JSON text, and what the keep_answer
  // callback returns to say whether that answer still stands.
  struct Kept {
    bool ok;
    const char* answer;
    bool stands;
  };
  // kBundleGone records the Pro version but leaves its bundle out, just as kNoPlugin records
  // nothing.
  enum Plugin { kNoPlugin, kInPlace, kBundleGone };
  struct Row {
    const char* name;
    Plugin plugin;
    bool runtime;
    RuntimeReleaseHeard heard;
    std::optional<Kept> ombrine;
    bool failure_stands;
    bool unfinished;
  };
  using enum RuntimeReleaseHeard;
  // With a plug-in in place, the set-up counts as unfinished unless one of three things holds: a
  // runtime is installed, the release check heard that none is published, or a standing,
  // successful panel answer says ready. A standing runtime failure message makes it unfinished
  // whatever else holds. Without a plug-in in place it is never unfinished.
  const Row rows[] = {
      {"nothing known", kInPlace, false, Nothing, {}, false, true},
      {"a release is published", kInPlace, false, Published, {}, false, true},
      {"none is published for this computer", kInPlace, false, NonePublished, {}, false, false},
      {"a runtime is installed", kInPlace, true, Nothing, {}, false, false},
      {"Ombrine found ready", kInPlace, false, Nothing, Kept{true, ready, true}, false, false},
      {"Ombrine found ready before the runtime changed", kInPlace, false, Nothing,
       Kept{true, ready, false}, false, true},
      {"Ombrine found not ready", kInPlace, false, Nothing, Kept{true, needs_setup, true}, false,
       true},
      {"the check was rejected", kInPlace, false, Nothing, Kept{false, ready, true}, false, true},
      {"an install failed, a runtime in place", kInPlace, true, Published, {}, true, true},
      {"an install failed, none published", kInPlace, false, NonePublished, {}, true, true},
      {"an install failed, Ombrine found ready", kInPlace, false, Nothing, Kept{true, ready, true},
       true, true},
      {"no plug-in, nothing known", kNoPlugin, false, Nothing, {}, false, false},
      {"no plug-in, an install failed", kNoPlugin, false, Nothing, {}, true, false},
      {"the plug-in's bundle removed", kBundleGone, false, Nothing, {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Services services;
    services.paths = dir.paths();
    if (row.runtime) {
      auto runtime = *services.paths.app_support() / "Quorvel/runtime";
      testing::write_text(runtime / "runtime.json", R"({"version":"1.2.0"})");
      testing::write_text(runtime / "1.2.0/bin/python3", "");
    }
    services.runtime_release = row.heard;
    if (row.ombrine) {
      // The callback's result decides whether the kept answer still stands; with false, even a
      // ready answer is ignored.
      services.running_job.keep_answer(kOmbrinePanelAnswer, row.ombrine->ok, row.ombrine->answer,
                                       [stands = row.ombrine->stands] { return stands; });
    }
    if (row.failure_stands) store_runtime_message(services, "Ombrine's runtime could not be ...");
    AppState state;
    if (row.plugin != kNoPlugin) state.installed_pro_version = "2.5.0";
    // The last argument puts the recorded plug-in's bundle in place only for kInPlace.
    testing::record_state(services.paths, state, row.plugin == kInPlace);
    Manager manager;

    // current_status is given no AppState: it reads what record_state wrote and what services
    // learned during this run.
    StatusView status = current_status(manager, services);
    EXPECT_EQ(status.runtime_needed, row.unfinished);
    // An unfinished set-up turns state to action_needed, and the message must start with "Finish
    // setup: "; rfind from position 0 is a prefix test.
    EXPECT_EQ(status.state, row.unfinished ? "action_needed" : "installed");
    if (row.unfinished) {
      EXPECT_EQ(status.message.rfind("Finish setup: ", 0), 0u) << status.message;
    }
  }
}

TEST(CmdStatus, AnswersTheStatusWithOrWithoutArguments) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  Manager manager;
  // The url argument makes no difference: both argument sets give the same single answer.
  for (auto args : {nlohmann::json::object(), nlohmann::json{{"url", "https://x"}}}) {
    auto log = std::make_shared<testing::AnswerLog>();
    // dispatch_command returns true, and the log holds exactly one answer: ok, with the
    // empty-state text.
    EXPECT_TRUE(
        dispatch_command(testing::invocation("cmd_status", args, log), {manager, services}));
    EXPECT_EQ(log->answers(), (std::vector<testing::RecordedAnswer>{{true, kEmptyStatus}}));
  }
}

}  // namespace
}  // namespace quorvel
