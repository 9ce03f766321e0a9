#include "app/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

const char* kEmptyStatus =
    R"({"state":"installed","message":"Quorvel isn't installed yet. Click \"Check for updates\" to get it.",)"
    R"("plugin_version":null,"latest_version":null,"pro_version":null,"pro_latest_version":null,)"
    R"("app_version":"0.1.24","eula_accepted":false,"eula_version":"1.0","runtime_version":null,)"
    R"("runtime_needed":false,"runtime_message":null})";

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
  auto runtime = *services.paths.app_support() / "Quorvel/runtime";
  testing::write_text(runtime / "runtime.json", R"({"version":"3.11-r2"})");
  testing::write_text(runtime / "3.11-r2/bin/python3", "");
  store_runtime_message(services, "the runtime download failed: \"disk full\"");
  AppState state{"0.9", "2.1.0", "1.0", 1700000000};

  EXPECT_EQ(serialize_status(build_status(state, services)),
            R"({"state":"installed","message":"The plug-in is installed and ready to use.",)"
            R"("plugin_version":"0.9","latest_version":null,"pro_version":"2.1.0",)"
            R"("pro_latest_version":null,"app_version":"0.1.24","eula_accepted":true,)"
            R"("eula_version":"1.0","runtime_version":"3.11-r2","runtime_needed":false,)"
            R"("runtime_message":"the runtime download failed: \"disk full\""})");

  store_runtime_message(services, std::nullopt);
  EXPECT_EQ(build_status(state, services).runtime_message, std::nullopt);
}

// The ready sentence only when a plug-in is recorded; an empty text records nothing.
TEST(Status, SaysReadyOnlyWithAPlugInRecorded) {
  struct Row {
    const char* name;
    std::optional<std::string> plugin, pro;
    const char* message;
  };
  const Row rows[] = {
      {"neither", std::nullopt, std::nullopt, kNotInstalledMessage},
      {"both empty", "", "", kNotInstalledMessage},
      {"plug-in only", "0.9", std::nullopt, kReadyMessage},
      {"Pro only", std::nullopt, "2.1.0", kReadyMessage},
      {"both", "0.9", "2.1.0", kReadyMessage},
  };
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppState state;
    state.installed_plugin_version = row.plugin;
    state.installed_pro_version = row.pro;
    StatusView status = build_status(state, services);
    EXPECT_EQ(status.state, "installed");
    EXPECT_EQ(status.message, row.message);
  }
}

TEST(Status, ACheckErrorComesAfterTheTwelveKeysOnlyWhenSet) {
  StatusView status;
  auto keys = [&] {
    std::vector<std::string> names;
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
  status.check_error = "Couldn't check for updates: why.";
  auto thirteen = twelve;
  thirteen.push_back("check_error");
  EXPECT_EQ(keys(), thirteen);
}

TEST(Status, EveryFieldInItsPlace) {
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

TEST(CmdStatus, AnswersTheStatusWithOrWithoutArguments) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  Manager manager;
  for (auto args : {nlohmann::json::object(), nlohmann::json{{"url", "https://x"}}}) {
    auto log = std::make_shared<testing::AnswerLog>();
    EXPECT_TRUE(
        dispatch_command(testing::invocation("cmd_status", args, log), {manager, services}));
    EXPECT_EQ(log->answers(), (std::vector<testing::RecordedAnswer>{{true, kEmptyStatus}}));
  }
}

}  // namespace
}  // namespace quorvel
