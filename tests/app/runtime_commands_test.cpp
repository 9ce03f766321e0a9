/*
 * Tests that run cmd_install_runtime against a FakeBackend and faked command-line tools, recording
 * every emitted event as parsed JSON in a StepLog. Each test publishes a runtime release,
 * withholds one or makes the backend unreachable. It then checks the command's JSON answer
 * (runtime_version, runtime_message, state) and the order of the step events. Several tests also
 * read the card through current_status and call check_update_status to show that the backend's
 * latest reachable answer about the runtime decides whether set-up counts as unfinished.
 */
#include "app/runtime_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/install_commands.h"
#include "app/status.h"
#include "app/update_commands.h"
#include "platform/text.h"
#include "runtime/app_store_copy.h"
#include "runtime/runtime_dir.h"
#include "support/command_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_tools.h"
#include "support/installed_plugin.h"
#include "support/runtime_packs.h"

namespace quorvel {
namespace {

using testing::FakeBackend;
using testing::FakeTools;

// Collects every event payload in emit order and ignores the event name; a payload that is not
// JSON makes nlohmann::json::parse throw inside emit.
struct StepLog : EventSink {
  std::vector<nlohmann::json> steps;
  void emit(std::string_view, std::string payload) override {
    steps.push_back(nlohmann::json::parse(payload));
  }
  // Returns the "name" field of each recorded step, in the order the steps were emitted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& step : steps) out.push_back(step["name"]);
    return out;
  }
};

class InstallRuntimeCommand : public testing::CommandFixture {
 protected:
  // Routes HTTP to the fake backend, makes sleep return at once so waits cost no test time, and
  // sends events to the log; pgrep's exit status 1 is its "no process matched" answer.
  void SetUp() override {
    CommandFixture::SetUp();
    services.http = backend.settings();
    services.sleep = [](std::chrono::milliseconds) {};
    services.events = log;
    tools.set_exit("pgrep", 1);
  }
  // A failed install still comes back ok, with the failure in runtime_message, so only a broken
  // command trips this expectation.
  nlohmann::json run() {
    Answer answer = cmd_install_runtime(context, nlohmann::json::object());
    EXPECT_TRUE(answer.ok);
    return nlohmann::json::parse(answer.json);
  }

  FakeBackend backend;
  // Fakes only pgrep and ditto, inside the fixture's temporary folder.
  FakeTools tools{dir.path(), {"pgrep", "ditto"}};
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
};

TEST_F(InstallRuntimeCommand, InstallsThenSaysOmbrineIsReady) {
  testing::publish(backend, kRuntimeProduct, "1.2.0", testing::runtime_pack("1.2.0"));
  auto status = run();
  EXPECT_EQ(status["runtime_version"], "1.2.0");
  EXPECT_TRUE(status["runtime_message"].is_null());
  // At least one runtime step plus the final done, so names is not empty after pop_back.
  ASSERT_GE(log->steps.size(), 2u);
  EXPECT_EQ(log->steps.back(),
            (nlohmann::json{{"name", "done"}, {"status", "ok"}, {"message", "Ombrine is ready."}}));
  auto names = log->names();
  // With done removed, every remaining step must be named "runtime": the expected vector is
  // names.size() copies of it.
  names.pop_back();
  EXPECT_EQ(names, std::vector<std::string>(names.size(), "runtime"));
}

TEST_F(InstallRuntimeCommand, ABackendThatCannotBeReachedWithNothingInstalledIsNoSuccess) {
  // A base URL that no server answers.
  services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
  auto status = run();
  std::string expected =
      "Ombrine's runtime could not be installed: the runtime release could not be fetched from "
      "the server. Quorvel itself is fine; click Finish setup to try again.";
  EXPECT_EQ(status["runtime_message"], expected);
  EXPECT_TRUE(status["runtime_version"].is_null());
  // No step may be named done when the install failed.
  for (const auto& step : log->steps) EXPECT_NE(step["name"], "done");
}

// The backend answers that no runtime is published, so the command emits no step and stores no
// runtime message for later reads.
TEST_F(InstallRuntimeCommand, NoRuntimePublishedAnswersTheSetUpInstructionAndNoStep) {
  backend.function_for_product(
      "check-update", kRuntimeProduct,
      testing::FakeReply::json(R"({"update_available":false,"latest_version":null})"));
  auto status = run();
  EXPECT_EQ(status["runtime_message"], ombrine_setup_instruction());
  EXPECT_TRUE(starts_with(status["runtime_message"].get<std::string>(),
                          "The Quorvel runtime is not available for this computer yet. "));
  EXPECT_TRUE(status["runtime_version"].is_null());
  EXPECT_TRUE(log->steps.empty()) << nlohmann::json(log->steps).dump();
  EXPECT_EQ(read_runtime_message(services), std::nullopt);
}

// A failure from when the backend could not be reached stands only until the backend is heard
// again: once it answers that no runtime is published for this computer, whoever asked (a check
// for updates, or Finish setup again), the card and Finish setup answer as on a fresh start.
TEST_F(InstallRuntimeCommand, AnOfflineFailureGivesWayOnceTheBackendSaysNoneIsPublished) {
  // A Pro plug-in is recorded as installed while no runtime is present.
  testing::record_state(services.paths, testing::pro_recorded("2.5.0"));
  const std::string reachable = services.http.functions_base_url;
  backend.function_for_product(
      "check-update", kRuntimeProduct,
      testing::FakeReply::json(R"({"update_available":false,"latest_version":null})"));
  // Each pass first fails offline, which makes the card action_needed, and then lets the backend
  // be heard again by one of the two routes.
  for (const char* heard_by : {"a check for updates", "Finish setup"}) {
    SCOPED_TRACE(heard_by);
    services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
    auto offline = run();
    ASSERT_TRUE(offline["runtime_message"].is_string());
    EXPECT_EQ(current_status(manager, services).state, "action_needed");

    services.http.functions_base_url = reachable;
    // heard_by is a const char*, so it is wrapped in std::string to compare text rather than
    // pointers.
    if (heard_by == std::string("Finish setup")) {
      auto status = run();
      EXPECT_EQ(status["runtime_message"], ombrine_setup_instruction());
      EXPECT_EQ(status["state"], "installed");
    } else {
      check_update_status(manager, services);
    }
    StatusView card = current_status(manager, services);
    EXPECT_EQ(card.state, "installed");
    EXPECT_FALSE(card.runtime_message);
    EXPECT_FALSE(card.runtime_needed);
  }
}

// A pack whose self-check prints "broken" and exits 3; the printed text ends up inside the
// answered message.
TEST_F(InstallRuntimeCommand, AFailedInstallAnswersItsMessageAndNoDone) {
  testing::publish(backend, kRuntimeProduct, "1.2.0",
                   testing::runtime_pack("1.2.0", "#!/bin/sh\necho broken\nexit 3\n"));
  auto status = run();
  EXPECT_EQ(status["runtime_message"],
            "Ombrine's runtime could not be installed: the runtime self-check failed: broken. "
            "Quorvel itself is fine; click Finish setup to try again.");
  // The failure is reported as the last step, with status "error".
  EXPECT_EQ(log->steps.back()["status"], "error");
  for (const auto& step : log->steps) EXPECT_NE(step["name"], "done");
}

TEST_F(InstallRuntimeCommand, TheAppStoreCopyFollowsTheInstall) {
  // The fake ditto copies the contents of its first argument into its second, creating the second
  // first.
  tools.set_script("ditto", "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
  // These folders set the scene in which the App Store copy of the runtime is made.
  std::filesystem::create_directories(app_store_receipt_dir(services.paths));
  std::filesystem::create_directories(system_runtime_dir(services.paths).parent_path());
  testing::publish(backend, kRuntimeProduct, "1.2.0", testing::runtime_pack("1.2.0"));
  run();
  EXPECT_TRUE(system_runtime_is_current(services.paths, "1.2.0", std::nullopt));
  std::vector<std::string> tail;
  // The last three step messages: the two App Store steps, then done.
  for (size_t i = log->steps.size() - 3; i < log->steps.size(); ++i) {
    tail.push_back(log->steps[i]["message"]);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Setting up Ombrine for the App Store version of DaVinci Resolve…",
                      "Ombrine is set up for the App Store version of DaVinci Resolve.",
                      "Ombrine is ready."}));
}

TEST_F(InstallRuntimeCommand, TheAppStoreCopyIsMadeEvenWithNothingToInstall) {
  tools.set_script("ditto", "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
  std::filesystem::create_directories(app_store_receipt_dir(services.paths));
  std::filesystem::create_directories(system_runtime_dir(services.paths).parent_path());
  // runtime_dir gives an optional; a home is set in this fixture.
  auto base = *runtime_dir(services.paths);
  // A runtime 1.1.0 already in place: an empty python3 and a runtime.json that names it.
  testing::write_text(base / "1.1.0/bin/python3", "");
  testing::write_text(base / "runtime.json", R"({"version":"1.1.0"})");
  services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";  // no release known
  auto status = run();
  EXPECT_TRUE(system_runtime_is_current(services.paths, "1.1.0", std::nullopt));
  EXPECT_EQ(log->steps.back()["message"], "Ombrine is ready.");
  // Exactly three steps end in done, so nothing was fetched or installed; the copy of 1.1.0 is
  // still made.
  EXPECT_EQ(log->steps.size(), 3u);
}

// With a plug-in and no runtime, what the runtime question last answered in this run, whoever
// asked it, decides whether the set-up is unfinished: none published leaves the card ready; a
// question that got no answer learns nothing and forgets nothing.
TEST_F(InstallRuntimeCommand, WhatTheBackendLastSaidOfTheRuntimeDecidesTheCardWithoutOne) {
  // A recorded plug-in without a runtime starts as action_needed.
  testing::record_state(services.paths, testing::pro_recorded("2.5.0"));
  auto card = [&] { return current_status(manager, services).state; };
  EXPECT_EQ(card(), "action_needed");

  backend.function_for_product(
      "check-update", kRuntimeProduct,
      testing::FakeReply::json(R"({"update_available":false,"latest_version":null})"));
  // The backend says none is published, so the card counts set-up as finished.
  run();
  EXPECT_EQ(card(), "installed");

  const std::string reachable = services.http.functions_base_url;
  // An unanswered check learns nothing, so the card stays installed.
  services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
  check_update_status(manager, services);
  EXPECT_EQ(card(), "installed");

  services.http.functions_base_url = reachable;
  // Once a release 1.2.0 is published, the same check makes the runtime needed again.
  backend.function_for_product("check-update", kRuntimeProduct,
                               testing::FakeReply::json(R"({"latest_version":"1.2.0"})"));
  check_update_status(manager, services);
  EXPECT_EQ(card(), "action_needed");
}

}  // namespace
}  // namespace quorvel
