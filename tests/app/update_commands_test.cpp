/*
 * Drives cmd_check_update against a FakeBackend that answers the check-update function per
 * product. It checks the status JSON returned, the request bodies sent, and what later
 * current_status calls show. The questions go out in a fixed order: plain plug-in, Pro plug-in,
 * runtime, models. The plain plug-in is asked only while its version is recorded and its bundle is
 * in place; Pro is asked even when absent, as 0.0.0. A completed check is kept, so later statuses
 * reuse it for the versions still installed. A failed check only adds check_error, and leaves both
 * the recorded state and the kept result untouched.
 */
#include "app/update_commands.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "install/ofx_cache.h"
#include "support/fake_backend.h"
#include "support/installed_plugin.h"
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
const char* kUnreachable =
    "Couldn't check for updates: Quorvel's server can't be reached. Check your internet "
    "connection and try again.";
const char* kServerTrouble =
    "Couldn't check for updates: Quorvel's server had a problem. Try again in a few minutes.";
// The message current_status gives while the runtime set-up is unfinished and no update is
// offered.
const char* kSetup =
    "Finish setup: Ombrine needs the Quorvel runtime (a one-time download of about 100 MB, no "
    "admin needed).";

// A reply offering an update. A null version or null notes leaves that key out; the "Pro update
// without a version" case uses this to get an empty name in the message.
std::string update(const char* version, const char* notes = nullptr) {
  json answer = {{"update_available", true}};
  if (version) answer["latest_version"] = version;
  if (notes) answer["release_notes"] = notes;
  return answer.dump();
}

// A reply saying there is no update while still naming the latest version, which the status passes
// on as latest_version or pro_latest_version.
std::string no_update(const char* version) {
  return json{{"update_available", false}, {"latest_version", version}}.dump();
}

// Far longer than any name that a message shows whole.
std::string long_text(char letter) { return std::string(5000, letter); }

// The exact request body the command is expected to send. nlohmann::json keeps object keys sorted,
// so dump gives one fixed text to compare against.
std::string body(const char* product, const char* current) {
  return json{{"channel", "stable"},
              {"current_version", current},
              {"platform", "mac"},
              {"product", product}}
      .dump();
}

// Lays out an installed runtime: runtime.json with the version and, when given, models_version,
// plus the version's bin/python3 and, with models, models/manifest.json. A null models argument
// installs the runtime without models.
void install_runtime(const Paths& paths, const char* runtime, const char* models) {
  auto dir = *paths.app_support() / "Quorvel" / "runtime";
  json record = {{"version", runtime}};
  if (models) record["models_version"] = models;
  testing::write_text(dir / "runtime.json", record.dump());
  testing::write_text(dir / runtime / "bin" / "python3", "");
  if (models) testing::write_text(dir / runtime / "models" / "manifest.json", "{}");
}

// One scenario: the recorded versions, the installed runtime, the fake replies, and the status
// fields and request bodies expected back.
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
  std::optional<std::string> check_error = std::nullopt;
};

// The product names sent in request bodies and used to register replies; requests go out in this
// order.
const char* kPlugin = "quorvel";
const char* kPro = "quorvel-pro";
const char* kRuntime = "quorvel-runtime-intel";
const char* kModels = "quorvel-ai-models-intel";

// Scenarios for the table test below. A product left unregistered gets a plain 404, and that
// counts as a failed question: the first case expects check_error "Service error: not_found". A
// 404 carrying release_not_found is instead an answer that nothing is published.
std::vector<Case> cases() {
  // Expected bodies with runtime r1 and models m1 installed. The plain plug-in comes first and
  // only when a version is given, then Pro with its version or 0.0.0, then the runtime and models
  // with their installed versions.
  auto installed_requests = [](const char* plugin, const char* pro) {
    std::vector<std::string> requests;
    if (plugin) requests.push_back(body(kPlugin, plugin));
    requests.push_back(body(kPro, pro));
    requests.push_back(body(kRuntime, "r1"));
    requests.push_back(body(kModels, "m1"));
    return requests;
  };
  // Replies matching the installed r1 and m1, so neither the runtime nor the models asks for
  // anything.
  const std::string same_runtime = no_update("r1"), same_models = no_update("m1");
  // A Pro update names the Pro version even when the plain plug-in has one too. Notes follow the
  // version after a full stop, so empty notes leave a trailing space. A runtime offer adds a
  // sentence only when the runtime is absent and the runtime question answered. New models ask for
  // set-up only if the runtime question answered. A version over the limit is cut to 199
  // characters and an ellipsis in the message, but kept whole in pro_latest_version.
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
       {body(kPro, "0.0.0"), body(kRuntime, "0.0.0"), body(kModels, "0.0.0")},
       "Couldn't check for updates: Service error: not_found"},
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
       {{kPlugin, update("1.3", "")},
        {kPro, R"({"ok":false,"error":"release_not_found"})"},
        {kRuntime, same_runtime},
        {kModels, same_models}},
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
      // No runtime, and the runtime question got no answer: the set-up is unfinished, but no
      // runtime is promised with the update.
      {"Pro update while the runtime question fails",
       {},
       "1.9",
       nullptr,
       {{kPro, update("2.0")}},
       "update",
       "Update available: Quorvel 2.0.",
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
      {"a version far too long is cut in the message and kept whole in the status",
       {},
       "1.9",
       "r1",
       {{kPro, update(long_text('7').c_str())}, {kRuntime, same_runtime}, {kModels, same_models}},
       "update",
       "Update available: Quorvel " + std::string(199, '7') + "\u2026.",
       {},
       long_text('7'),
       false,
       installed_requests(nullptr, "1.9")},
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
    // Every case with a runtime also has models m1, which matches the bodies installed_requests
    // expects.
    if (c.runtime_installed) install_runtime(services.paths, c.runtime_installed, "m1");
    for (const auto& [product, answer] : c.answers) {
      // Each answer is registered for its product; products left out get a 404.
      backend.function_for_product("check-update", product, FakeReply::json(answer));
    }
    AppState state;
    state.installed_plugin_version = c.plugin_installed;
    state.installed_pro_version = c.pro_installed;
    // With its default last argument, record_state puts the recorded versions' bundles in place,
    // which is why plugin_version comes back as recorded below.
    testing::record_state(services.paths, state);
    Manager manager;
    CommandContext context{manager, services};

    // The command answers ok even when a question failed; a failure shows up only as check_error
    // in the status.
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
    // The bodies are compared as a sequence, so this pins down the order of the questions as well
    // as their content.
    for (const auto& request : backend.requests_of("check-update")) bodies.push_back(request.body);
    EXPECT_EQ(bodies, c.requests);
    EXPECT_EQ(status.value("check_error", json()), c.check_error ? json(*c.check_error) : json());
    // The check reads the recorded state but never writes it, even when it finds an update.
    EXPECT_EQ(load_state(services.paths), state);  // only read, never changed
  }
}

// A check the user asked for must not read as "no update" when it could not learn that: when a
// plug-in question got no answer the status carries why, and is otherwise the built status.
TEST(CheckUpdateCommand, SaysWhenAPlugInQuestionGotNoAnswer) {
  const std::string server_error = R"({"ok":false})";
  const std::string rate_limited = R"({"ok":false,"error":"rate_limited"})";
  const std::string no_release = R"({"ok":false,"error":"release_not_found"})";
  struct Row {
    const char* name;
    std::optional<std::string> plugin;
    // By product; the others get a 404.
    std::map<std::string, FakeReply> replies;
    std::optional<std::string> check_error;
  };
  // A JSON 5xx reply gives the server-trouble sentence, and an HTML reply gives the
  // unexpected-response one even with status 502. A release_not_found 404 is an answer. A Pro
  // update found keeps check_error off though the plain question failed; a plain update does not
  // do the same when Pro failed. Runtime and models answers neither clear the error nor cause it
  // here.
  const Row rows[] = {
      {"every question a server error",
       "1.2",
       {{kPlugin, FakeReply::json(server_error, 500)},
        {kPro, FakeReply::json(server_error, 503)},
        {kRuntime, FakeReply::json(server_error, 500)},
        {kModels, FakeReply::json(server_error, 500)}},
       kServerTrouble},
      {"every question refused for the rate",
       "1.2",
       {{kPlugin, FakeReply::json(rate_limited, 429)},
        {kPro, FakeReply::json(rate_limited, 429)},
        {kRuntime, FakeReply::json(rate_limited, 429)},
        {kModels, FakeReply::json(rate_limited, 429)}},
       "Couldn't check for updates: Too many requests \u2014 please wait a minute and try again."},
      {"an answer that is not JSON",
       std::nullopt,
       {{kPro, FakeReply::with(502, "<html>Bad gateway</html>", "text/html")}},
       "Couldn't check for updates: The server returned an unexpected response."},
      {"no release published is an answer",
       std::nullopt,
       {{kPro, FakeReply::json(no_release, 404)},
        {kRuntime, FakeReply::json(no_release, 404)},
        {kModels, FakeReply::json(no_release, 404)}},
       std::nullopt},
      {"the plug-in answered, the Pro plug-in did not",
       "1.2",
       {{kPlugin, FakeReply::json(no_update("1.2"))}, {kPro, FakeReply::json(server_error, 500)}},
       kServerTrouble},
      {"the plug-in has an update, the Pro plug-in did not answer",
       "1.2",
       {{kPlugin, FakeReply::json(update("1.3"))}, {kPro, FakeReply::json(server_error, 500)}},
       kServerTrouble},
      {"a Pro update stands though the plug-in did not answer",
       "1.2",
       {{kPlugin, FakeReply::json(server_error, 500)}, {kPro, FakeReply::json(update("2.0"))}},
       std::nullopt},
      {"only the models said that none is published",
       "1.2",
       {{kPlugin, FakeReply::json(server_error, 500)},
        {kPro, FakeReply::json(server_error, 500)},
        {kRuntime, FakeReply::json(server_error, 500)},
        {kModels, FakeReply::json(no_release, 404)}},
       kServerTrouble},
      {"only the runtime answered with an offer",
       std::nullopt,
       {{kPro, FakeReply::json(server_error, 500)}, {kRuntime, FakeReply::json(no_update("r1"))}},
       kServerTrouble},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    FakeBackend backend;
    Services services;
    services.paths = dir.paths();
    services.http = backend.settings();
    for (const auto& [product, reply] : row.replies) {
      backend.function_for_product("check-update", product, reply);
    }
    AppState state;
    state.installed_plugin_version = row.plugin;
    testing::record_state(services.paths, state);
    Manager manager;
    CommandContext context{manager, services};
    Answer answer = cmd_check_update(context, json::object());
    ASSERT_TRUE(answer.ok);
    auto status = json::parse(answer.json);
    EXPECT_EQ(status.value("check_error", json()),
              row.check_error ? json(*row.check_error) : json());
    // On a failure, the answer must equal what current_status builds plus check_error, so a failed
    // check adds nothing else to the status.
    if (row.check_error) {
      StatusView built = current_status(manager, services);
      built.check_error = row.check_error;
      EXPECT_EQ(answer.json, serialize_status(built));
    }
  }
}

// The runtime and the models answered that all is current, so only the plug-in question decides
// between the latest version (or nothing to install) and a check that could not be completed.
TEST(CheckUpdateCommand, AFailedPlugInQuestionIsReportedWhateverTheOthersAnswered) {
  struct Failure {
    const char* name;
    FakeReply reply;
    const char* check_error;
  };
  // An ok-false reply with status 200 and error db_error gets a sentence naming that code; a 200
  // HTML page counts as an unexpected response.
  const Failure failures[] = {
      {"a server error", FakeReply::json(R"({"ok":false})", 500), kServerTrouble},
      {"ok false", FakeReply::json(R"({"ok":false,"error":"db_error"})"),
       "Couldn't check for updates: A server-side issue with the current release (db_error). "
       "Please try again in a minute; if it persists, contact support."},
      {"not JSON", FakeReply::with(200, "<html>maintenance</html>", "text/html"),
       "Couldn't check for updates: The server returned an unexpected response."},
  };
  for (const auto& failure : failures) {
    // Run once with Pro 2.4.0 recorded and once with nothing; the failure must be reported either
    // way.
    for (std::optional<std::string> pro :
         {std::optional<std::string>("2.4.0"), std::optional<std::string>()}) {
      SCOPED_TRACE(std::string(failure.name) + (pro ? ", Pro installed" : ", nothing installed"));
      TempDir dir;
      FakeBackend backend;
      Services services;
      services.paths = dir.paths();
      services.http = backend.settings();
      install_runtime(services.paths, "r1", "m1");
      // No plain version is recorded, so only three questions go out, as the request count below
      // confirms; the runtime and models both answer that their installed versions are current.
      backend.function_for_product("check-update", kPro, failure.reply);
      backend.function_for_product("check-update", kRuntime, FakeReply::json(no_update("r1")));
      backend.function_for_product("check-update", kModels, FakeReply::json(no_update("m1")));
      AppState state;
      state.installed_pro_version = pro;
      testing::record_state(services.paths, state);
      Manager manager;
      CommandContext context{manager, services};

      Answer answer = cmd_check_update(context, json::object());
      ASSERT_TRUE(answer.ok);
      StatusView built = current_status(manager, services);
      built.check_error = failure.check_error;
      EXPECT_EQ(answer.json, serialize_status(built));
      EXPECT_EQ(backend.requests_of("check-update").size(), 3u);
    }
  }
}

TEST(CheckUpdateCommand, AnUnreachableBackendStillAnswersTheBuiltStatus) {
  TempDir dir;
  Services services;
  services.paths = dir.paths();
  // Points the client at a port nothing listens on, so every question fails to connect and the
  // unreachable sentence is expected.
  services.http = testing::test_http_settings(testing::closed_port_origin() + "/functions/v1");
  testing::record_state(services.paths, AppState{"1.2", "1.9", "1.0", 5});
  // Taken before the check so the end can show that the state file is byte for byte unchanged.
  const std::string saved = testing::read_text(state_path(services.paths));
  Manager manager;
  CommandContext context{manager, services};
  Answer answer = cmd_check_update(context, json::object());
  ASSERT_TRUE(answer.ok);
  StatusView built = current_status(manager, services);
  built.check_error = kUnreachable;
  EXPECT_EQ(answer.json, serialize_status(built));
  EXPECT_EQ(testing::read_text(state_path(services.paths)), saved);  // nothing saved
}

// A page loaded again, or the status after an install that failed, still shows what the last
// complete check found for the versions installed now; a failed check forgets nothing, and what
// got installed since is taken into account.
TEST(CheckUpdateCommand, LaterStatusesKeepWhatTheLastCompleteCheckFound) {
  TempDir dir;
  FakeBackend backend;
  Services services;
  services.paths = dir.paths();
  services.http = backend.settings();
  backend.function_for_product("check-update", kPro, FakeReply::json(update("2.0.0")));
  // No models reply is registered, so that question gets a 404, yet the check still counts as
  // complete with an update.
  backend.function_for_product("check-update", kRuntime, FakeReply::json(update("r2")));
  AppState state;
  state.installed_pro_version = "1.0.0";
  testing::record_state(services.paths, state);
  Manager manager;
  CommandContext context{manager, services};
  // Before any check, a plug-in without a runtime is a set-up still to finish.
  StatusView plain = current_status(manager, services);
  // Before any check, the absent runtime alone makes the set-up unfinished.
  EXPECT_EQ(plain.state, "action_needed");

  Answer checked = cmd_check_update(context, json::object());
  ASSERT_TRUE(checked.ok);
  EXPECT_EQ(json::parse(checked.json)["state"], "update");
  // Right after a complete check, current_status gives back exactly the check's answer, so the
  // result outlives the command.
  EXPECT_EQ(serialize_status(current_status(manager, services)), checked.json);

  // Registering the Pro product again replaces its reply with a server error.
  backend.function_for_product("check-update", kPro, FakeReply::json(R"({"ok":false})", 500));
  Answer failed = cmd_check_update(context, json::object());
  EXPECT_EQ(json::parse(failed.json)["check_error"], kServerTrouble);
  // The failed check leaves the kept result alone: the status still equals the earlier answer,
  // without check_error.
  EXPECT_EQ(serialize_status(current_status(manager, services)), checked.json);

  // A runtime install since then brought what the backend handed out, which may be newer.
  install_runtime(services.paths, "r3", nullptr);
  // r3 is installed, not the r2 offered; the runtime is no longer needed, while the Pro update,
  // still for the installed 1.0.0, stays shown.
  StatusView after_runtime = current_status(manager, services);
  EXPECT_EQ(after_runtime.state, "update");
  EXPECT_EQ(after_runtime.message, "Update available: Quorvel 2.0.0.");
  EXPECT_EQ(after_runtime.pro_latest_version, "2.0.0");
  EXPECT_FALSE(after_runtime.runtime_needed);

  // The check's plug-in answers were for 1.0.0; with 2.0.0 installed they say nothing.
  testing::record_state(services.paths, testing::pro_recorded("2.0.0"));
  // pro_recorded records 2.0.0 as the Pro version. The kept answers were asked for 1.0.0, so
  // neither the update nor pro_latest_version is shown any longer.
  StatusView after_plugin = current_status(manager, services);
  EXPECT_EQ(after_plugin.state, "installed");
  EXPECT_EQ(after_plugin.message, kReady);
  EXPECT_FALSE(after_plugin.pro_latest_version);
}

// What the check found of the runtime does not depend on the plug-in: once an update has put
// another plug-in in place, its plug-in answers say nothing, but the runtime it found offered and
// still missing is still asked for.
TEST(CheckUpdateCommand, TheRuntimeOfferOutlivesAPlugInInstall) {
  TempDir dir;
  FakeBackend backend;
  Services services;
  services.paths = dir.paths();
  services.http = backend.settings();
  // r1 without models; the backend offers r2, so the check promises the runtime along with the Pro
  // update.
  install_runtime(services.paths, "r1", nullptr);
  backend.function_for_product("check-update", kPro, FakeReply::json(update("2.0.0")));
  backend.function_for_product("check-update", kRuntime, FakeReply::json(update("r2")));
  AppState state;
  state.installed_pro_version = "1.0.0";
  testing::record_state(services.paths, state);
  Manager manager;
  CommandContext context{manager, services};
  Answer checked = cmd_check_update(context, json::object());
  ASSERT_TRUE(checked.ok);
  EXPECT_EQ(json::parse(checked.json)["message"],
            "Update available: Quorvel 2.0.0. Ombrine's runtime will be installed too.");

  // With another Pro version recorded, the plug-in answers are dropped, but the r2 offer, still
  // not installed, keeps the set-up unfinished.
  testing::record_state(services.paths, testing::pro_recorded("2.0.0"));
  StatusView after_plugin = current_status(manager, services);
  EXPECT_EQ(after_plugin.state, "action_needed");
  EXPECT_EQ(after_plugin.message, kSetup);
  EXPECT_TRUE(after_plugin.runtime_needed);
  EXPECT_FALSE(after_plugin.pro_latest_version);
}

// A plug-in removed from the plug-ins folder behind the program's back is asked about as one never
// installed, so that the backend offers it again; the state keeps what it recorded. What that
// check found holds only while the bundle stays away.
TEST(CheckUpdateCommand, APlugInWhoseBundleIsGoneIsAskedAboutAsNeverInstalled) {
  TempDir dir;
  FakeBackend backend;
  Services services;
  services.paths = dir.paths();
  services.http = backend.settings();
  install_runtime(services.paths, "r1", "m1");
  backend.function_for_product("check-update", kPro, FakeReply::json(update("1.0.0")));
  backend.function_for_product("check-update", kRuntime, FakeReply::json(no_update("r1")));
  backend.function_for_product("check-update", kModels, FakeReply::json(no_update("m1")));
  AppState state;
  state.installed_plugin_version = "0.9.0";
  state.installed_pro_version = "1.0.0";
  // false leaves both bundles out, so neither recorded version stands for the check.
  testing::record_state(services.paths, state, false);
  Manager manager;
  CommandContext context{manager, services};

  Answer answer = cmd_check_update(context, json::object());
  ASSERT_TRUE(answer.ok);
  std::vector<std::string> bodies;
  for (const auto& request : backend.requests_of("check-update")) bodies.push_back(request.body);
  // The plain plug-in is not asked at all, and Pro is asked as 0.0.0, as though never installed.
  EXPECT_EQ(bodies, (std::vector<std::string>{body(kPro, "0.0.0"), body(kRuntime, "r1"),
                                              body(kModels, "m1")}));
  auto status = json::parse(answer.json);
  EXPECT_EQ(status["state"], "update");
  EXPECT_EQ(status["message"], "Update available: Quorvel 1.0.0.");
  EXPECT_EQ(status["plugin_version"], json());
  EXPECT_EQ(status["pro_version"], json());
  // The recorded state keeps both versions, though the status shows neither.
  EXPECT_EQ(load_state(services.paths), state);

  // Put back by hand: the offer was for a plug-in not installed, and says nothing of this one.
  testing::place_plugin_bundle(services.paths);
  StatusView back = current_status(manager, services);
  EXPECT_EQ(back.state, "installed");
  EXPECT_EQ(back.message, kReady);
  EXPECT_EQ(back.pro_version, "1.0.0");
  EXPECT_FALSE(back.pro_latest_version);
}

// What a page loaded again is given of the message line: a check that could not be made left its
// sentence there in red; once a check completes, whichever page or timer started it, that sentence
// is no longer given (an empty line takes its place, numbered as kept now), while any other line
// stays as the page kept it.
TEST(CheckUpdateCommand, ACompletedCheckReplacesTheKeptSentenceOfOneThatFailed) {
  // A line the page keeps: its text, its kind, and whether a completed check should blank it.
  struct Line {
    std::string text;
    const char* kind;
    bool replaced;
  };
  // Only the two check-failure sentences kept as "err" get replaced; another error sentence, an
  // "ok" line, or the same text with an empty kind all stay.
  const Line lines[] = {
      {kServerTrouble, "err", true},
      {kUnreachable, "err", true},
      {"Download failed: the server answered with status 500.", "err", false},
      {"You\u2019re on the latest version.", "ok", false},
      {kServerTrouble, "", false},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.text + " / " + line.kind);
    TempDir dir;
    FakeBackend backend;
    Services services;
    services.paths = dir.paths();
    services.http = backend.settings();
    testing::record_state(services.paths, AppState{{}, "1.0.0", "1.0", 5});
    Manager manager;
    CommandContext context{manager, services};
    // Reads the kept line back through cmd_running_job, the way a page loaded again gets it: the
    // answer text and kind under a number.
    auto kept_line = [&] {
      return json::parse(find_command("cmd_running_job")->body(context, json::object()).json)
          .at("message");
    };
    backend.function_for_product("check-update", kPro, FakeReply::json(R"({"ok":false})", 500));
    EXPECT_EQ(json::parse(cmd_check_update(context, json::object()).json)["check_error"],
              kServerTrouble);
    // The line is kept after the first failed check, so the later checks find it already there.
    find_command("cmd_keep_message")->body(context, {{"text", line.text}, {"kind", line.kind}});
    json before = kept_line();

    // Still failing: nothing changes.
    cmd_check_update(context, json::object());
    EXPECT_EQ(kept_line(), before);

    backend.function_for_product("check-update", kPro, FakeReply::json(no_update("1.0.0")));
    // This check completes, so it has no check_error; only then may the kept line change.
    EXPECT_FALSE(
        json::parse(cmd_check_update(context, json::object()).json).contains("check_error"));
    json after = kept_line();
    if (line.replaced) {
      // A replaced line becomes empty text and kind under a higher number, so a page can tell that
      // the line changed.
      EXPECT_EQ(after["answer"], json({{"text", ""}, {"kind", ""}}));
      EXPECT_GT(after["number"], before["number"]);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Each recorded version stands only while its own bundle does: with both recorded and in place,
// the Pro bundle removed by hand is asked about as never installed while the plain one is asked
// about as it is, and the card says the Pro plug-in is gone.
TEST(CheckUpdateCommand, EachBundleIsAskedAboutOnlyWhileItIsInPlace) {
  TempDir dir;
  FakeBackend backend;
  Services services;
  services.paths = dir.paths();
  services.http = backend.settings();
  install_runtime(services.paths, "r1", "m1");
  backend.function_for_product("check-update", kPlugin, FakeReply::json(no_update("0.9.0")));
  backend.function_for_product("check-update", kPro, FakeReply::json(update("1.0.0")));
  backend.function_for_product("check-update", kRuntime, FakeReply::json(no_update("r1")));
  backend.function_for_product("check-update", kModels, FakeReply::json(no_update("m1")));
  // Nothing but the two versions is recorded; record_state places both bundles by default, so the
  // first card is ready.
  testing::record_state(services.paths, AppState{"0.9.0", "1.0.0", std::nullopt, std::nullopt});
  Manager manager;
  CommandContext context{manager, services};
  EXPECT_EQ(current_status(manager, services).message, kReady);

  // Removing the Pro bundle by hand leaves its version recorded but no longer standing.
  std::filesystem::remove_all(ofx_plugins_dir(services.paths) / "QuorvelPro.ofx.bundle");
  StatusView card = current_status(manager, services);
  EXPECT_EQ(card.message, kProGoneMessage);
  EXPECT_EQ(card.plugin_version, "0.9.0");
  EXPECT_FALSE(card.pro_version);
  Answer answer = cmd_check_update(context, json::object());
  ASSERT_TRUE(answer.ok);
  std::vector<std::string> bodies;
  for (const auto& request : backend.requests_of("check-update")) bodies.push_back(request.body);
  // The plain plug-in is asked about with its own version, while Pro is asked about as 0.0.0.
  EXPECT_EQ(bodies, (std::vector<std::string>{body(kPlugin, "0.9.0"), body(kPro, "0.0.0"),
                                              body(kRuntime, "r1"), body(kModels, "m1")}));
  // The Pro release 1.0.0 is offered as new, because the check asked about it as never installed.
  EXPECT_EQ(json::parse(answer.json)["state"], "update");
}

}  // namespace
}  // namespace quorvel
