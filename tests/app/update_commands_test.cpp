#include "app/update_commands.h"

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::TempDir;

const char* kReady = "The plug-in is installed and ready to use.";
const char* kNotInstalled = "Quorvel isn't installed yet. Click \"Check for updates\" to get it.";
const char* kSetup =
    "Finish setup: Ombrine needs the Quorvel runtime (a one-time download of about 100 MB, no "
    "admin needed).";

std::string update(const char* version, const char* notes = nullptr) {
  json answer = {{"update_available", true}};
  if (version) answer["latest_version"] = version;
  if (notes) answer["release_notes"] = notes;
  return answer.dump();
}

std::string no_update(const char* version) {
  return json{{"update_available", false}, {"latest_version", version}}.dump();
}

std::string body(const char* product, const char* current) {
  return json{{"channel", "stable"},
              {"current_version", current},
              {"platform", "mac"},
              {"product", product}}
      .dump();
}

void install_runtime(const Paths& paths, const char* runtime, const char* models) {
  auto dir = *paths.app_support() / "Quorvel" / "runtime";
  json record = {{"version", runtime}};
  if (models) record["models_version"] = models;
  testing::write_text(dir / "runtime.json", record.dump());
  testing::write_text(dir / runtime / "bin" / "python3", "");
  if (models) testing::write_text(dir / runtime / "models" / "manifest.json", "{}");
}

struct Case {
  std::string name;
  std::optional<std::string> plugin_installed, pro_installed;
  const char* runtime_installed;  // with models "m1" when set
  // Answers of check-update by product; absent products get a 404.
  std::map<std::string, std::string> answers;
  std::string state, message;
  std::optional<std::string> latest, pro_latest;
  bool runtime_needed;
  std::vector<std::string> requests;
};

const char* kPlugin = "quorvel";
const char* kPro = "quorvel-pro";
const char* kRuntime = "quorvel-runtime-intel";
const char* kModels = "quorvel-ai-models-intel";

std::vector<Case> cases() {
  auto installed_requests = [](const char* plugin, const char* pro) {
    std::vector<std::string> requests;
    if (plugin) requests.push_back(body(kPlugin, plugin));
    requests.push_back(body(kPro, pro));
    requests.push_back(body(kRuntime, "r1"));
    requests.push_back(body(kModels, "m1"));
    return requests;
  };
  const std::string same_runtime = no_update("r1"), same_models = no_update("m1");
  return {
      {"nothing recorded, nothing answers",
       {},
       {},
       nullptr,
       {},
       "installed",
       kNotInstalled,
       {},
       {},
       false,
       {body(kPro, "0.0.0"), body(kRuntime, "0.0.0"), body(kModels, "0.0.0")}},
      {"plug-in update with notes",
       "1.2",
       {},
       "r1",
       {{kPlugin, update("1.3", "Fixes.")},
        {kPro, no_update("2.0")},
        {kRuntime, same_runtime},
        {kModels, same_models}},
       "update",
       "Update available: Quorvel 1.3. Fixes.",
       "1.3",
       "2.0",
       false,
       installed_requests("1.2", "0.0.0")},
      {"plug-in update with empty notes",
       "1.2",
       "1.9",
       "r1",
       {{kPlugin, update("1.3", "")}, {kRuntime, same_runtime}, {kModels, same_models}},
       "update",
       "Update available: Quorvel 1.3. ",
       "1.3",
       {},
       false,
       installed_requests("1.2", "1.9")},
      {"plug-in and Pro updates name the Pro version",
       "1.2",
       "1.9",
       "r1",
       {{kPlugin, update("1.3", "Fixes.")},
        {kPro, update("2.0", "Pro notes.")},
        {kRuntime, same_runtime},
        {kModels, same_models}},
       "update",
       "Update available: Quorvel 2.0.",
       "1.3",
       "2.0",
       false,
       installed_requests("1.2", "1.9")},
      {"Pro update without a version",
       {},
       "1.9",
       "r1",
       {{kPro, update(nullptr)}, {kRuntime, same_runtime}, {kModels, same_models}},
       "update",
       "Update available: Quorvel .",
       {},
       {},
       false,
       installed_requests(nullptr, "1.9")},
      {"Pro update while the runtime is needed",
       {},
       "1.9",
       nullptr,
       {{kPro, update("2.0")}, {kRuntime, no_update("r1")}},
       "update",
       "Update available: Quorvel 2.0. Ombrine's runtime will be installed too.",
       {},
       "2.0",
       true,
       {body(kPro, "1.9"), body(kRuntime, "0.0.0"), body(kModels, "0.0.0")}},
      {"no update, runtime needed",
       "1.2",
       "1.9",
       "r1",
       {{kPlugin, no_update("1.2")}, {kPro, no_update("1.9")}, {kRuntime, no_update("r2")}},
       "action_needed",
       kSetup,
       "1.2",
       "1.9",
       true,
       installed_requests("1.2", "1.9")},
      {"no update, runtime up to date",
       "1.2",
       "1.9",
       "r1",
       {{kPlugin, no_update("1.2")},
        {kPro, no_update("1.9")},
        {kRuntime, same_runtime},
        {kModels, same_models}},
       "installed",
       kReady,
       "1.2",
       "1.9",
       false,
       installed_requests("1.2", "1.9")},
      {"new models with a runtime offer",
       {},
       "1.9",
       "r1",
       {{kPro, no_update("1.9")}, {kRuntime, same_runtime}, {kModels, no_update("m2")}},
       "action_needed",
       kSetup,
       {},
       "1.9",
       true,
       installed_requests(nullptr, "1.9")},
      {"new models without a runtime offer",
       {},
       "1.9",
       "r1",
       {{kPro, no_update("1.9")}, {kModels, no_update("m2")}},
       "installed",
       kReady,
       {},
       "1.9",
       false,
       installed_requests(nullptr, "1.9")},
      {"Pro answer without an update still names its version",
       {},
       "1.9",
       "r1",
       {{kPro, no_update("2.0")}, {kRuntime, same_runtime}, {kModels, same_models}},
       "installed",
       kReady,
       {},
       "2.0",
       false,
       installed_requests(nullptr, "1.9")},
      {"an unsafe runtime version is no offer",
       {},
       {},
       nullptr,
       {{kPro, no_update("1.9")}, {kRuntime, no_update("../r2")}},
       "installed",
       kNotInstalled,
       {},
       "1.9",
       false,
       {body(kPro, "0.0.0"), body(kRuntime, "0.0.0"), body(kModels, "0.0.0")}},
      {"a failed plug-in check is no update",
       "1.2",
       {},
       "r1",
       {{kPlugin, R"({"ok":false,"error":"rate_limited"})"},
        {kPro, update("2.1")},
        {kRuntime, same_runtime},
        {kModels, same_models}},
       "update",
       "Update available: Quorvel 2.1.",
       {},
       "2.1",
       false,
       installed_requests("1.2", "0.0.0")},
  };
}

TEST(CheckUpdateCommand, CompletesTheStatusFromTheFourAnswers) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeBackend backend;
    Services services;
    services.paths = dir.paths();
    services.http = backend.settings();
    if (c.runtime_installed) install_runtime(services.paths, c.runtime_installed, "m1");
    for (const auto& [product, answer] : c.answers) {
      backend.function_for_product("check-update", product, FakeReply::json(answer));
    }
    AppState state;
    state.installed_plugin_version = c.plugin_installed;
    state.installed_pro_version = c.pro_installed;
    Manager manager(state);
    CommandContext context{manager, services};

    Answer answer = cmd_check_update(context, json::object());
    ASSERT_TRUE(answer.ok);
    auto status = json::parse(answer.json);
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["latest_version"], c.latest ? json(*c.latest) : json(nullptr));
    EXPECT_EQ(status["pro_latest_version"], c.pro_latest ? json(*c.pro_latest) : json(nullptr));
    EXPECT_EQ(status["runtime_needed"], c.runtime_needed);
    EXPECT_EQ(status["plugin_version"], c.plugin_installed ? json(*c.plugin_installed) : json());
    std::vector<std::string> bodies;
    for (const auto& request : backend.requests_of("check-update")) bodies.push_back(request.body);
    EXPECT_EQ(bodies, c.requests);
    EXPECT_EQ(*manager.lock(), state);  // only read, never changed
  }
}

TEST(CheckUpdateCommand, AnUnreachableBackendStillAnswersTheBuiltStatus) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  services.http = testing::test_http_settings(testing::closed_port_origin() + "/functions/v1");
  Manager manager(AppState{"1.2", "1.9", "1.0", 5});
  CommandContext context{manager, services};
  Answer answer = cmd_check_update(context, json::object());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, serialize_status(current_status(manager, services)));
  EXPECT_FALSE(std::filesystem::exists(state_path(services.paths)));  // nothing saved
}

}  // namespace
}  // namespace quorvel
