#include "app/install_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "api/releases.h"
#include "build_settings.h"
#include "install/ofx_cache.h"
#include "platform/sha256.h"
#include "runtime/app_store_copy.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_install.h"
#include "runtime/runtime_store.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/installed_plugin.h"
#include "support/mac_tools.h"
#include "support/runtime_packs.h"
#include "support/step_recorder.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::FakeTools;
using testing::read_text;
using testing::Step;
using testing::write_text;

const std::string kUnreachable = "http://127.0.0.1:9/functions/v1";
const std::string kResolveOpen =
    "DaVinci Resolve is open. Please quit Resolve fully, then try again.";
const std::string kCache =
    "<cache>\n<bundle><path>QuorvelPro.ofx.bundle</path></bundle>\n<bundle>Other</bundle>\n"
    "</cache>\n";
// A runtime interpreter that passes the install's self-check and answers the solver's hello.
const std::string kAnsweringPython = "#!/bin/sh\necho '{\"hello\":true,\"ok\":true}'\nexit 0\n";

// The world of one command: a temporary home and root, the fixture backend and the stand-in macOS
// tools, every step recorded.
struct InstallCommandWorld {
  InstallCommandWorld() {
    services.paths = dir.paths();
    services.http = backend.settings();
    services.sleep = [](std::chrono::milliseconds) {};
    services.events = steps;
    ::unsetenv("QV_PYTHON");
    ::unsetenv("QUORVEL_PYTHON");
    ::unsetenv("OFX_PLUGIN_PATH");
  }

  void offer_plugin(const std::string& version, const std::string& zip) {
    backend.serve_file("/files/plugin.zip", zip);
    json answer = {{"download_url", backend.url("/files/plugin.zip")},
                   {"version", version},
                   {"sha256", sha256_hex(zip)}};
    backend.function_for_product("get-download", kProProduct, FakeReply::json(answer.dump()));
  }
  void offer_plugin_with_solver(const std::string& version) {
    static const std::string zip = testing::make_zip({
        {"QuorvelPro.ofx.bundle/Contents/Info.plist", "plist"},
        {"QuorvelPro.ofx.bundle/Contents/Resources/tools/cp_match_helper.py", "# solver"},
    });
    offer_plugin(version, zip);
  }
  void publish_runtime(const std::string& version) {
    testing::publish(backend, kRuntimeProduct, version,
                     testing::runtime_pack(version, kAnsweringPython));
  }
  // The offered runtime is already installed, so the runtime step has nothing to do.
  void runtime_current() {
    auto runtime = *services.paths.app_support() / "Quorvel" / "runtime";
    write_text(runtime / "runtime.json", R"({"version":"1.2.0"})");
    write_text(runtime / "1.2.0" / "bin" / "python3", "");
    backend.function_for_product("check-update", kRuntimeProduct,
                                 FakeReply::json(R"({"latest_version":"1.2.0"})"));
  }
  fs::path cache_file() const {
    return *services.paths.app_support() / "Blackmagic Design" / "DaVinci Resolve" /
           "OFXPluginCacheV2.xml";
  }
  fs::path plugins() const { return ofx_plugins_dir(services.paths); }

  testing::TempDir dir;
  Services services;
  Manager manager;
  CommandContext context{manager, services};
  FakeBackend backend;
  FakeTools tools = testing::working_mac_tools(dir.path());
  std::shared_ptr<testing::StepRecorder> steps = std::make_shared<testing::StepRecorder>();
};

// The steps with runs of the same name and status folded into their first one: the runtime's
// progress texts are its own unit's business.
std::vector<Step> folded(const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (const auto& step : steps) {
    if (!out.empty() && out.back()[0] == step[0] && out.back()[1] == step[1]) continue;
    out.push_back(step);
  }
  return out;
}

const Step kGettingRuntime = {"runtime", "running",
                              "Getting the Quorvel runtime for Ombrine\u2026"};
Step runtime_ok(const std::string& version) {
  return {"runtime", "ok", "Quorvel runtime " + version + " installed (Ombrine is ready)."};
}
const Step kDownloading = {"install_pro", "running", "Downloading Quorvel\u2026"};
const Step kInstalling = {"install_pro", "running", "Installing (admin)\u2026"};
const Step kUpToDate = {"done", "ok", "Up to date."};
const Step kCheckingOmbrine = {"runtime", "running", "Checking Ombrine\u2026"};
const Step kOmbrineReady = {"done", "ok", "Ombrine is ready."};

struct CommandCase {
  const char* name;
  const char* command;
  std::function<void(InstallCommandWorld&)> arrange;
  bool resolves;
  std::function<void(const std::string& answer)> answer;  // the JSON text
  std::vector<Step> steps;                                // folded
  std::function<void(InstallCommandWorld&)> check = [](InstallCommandWorld&) {};
};

// The set-up by hand, as the fix's rejections end.
std::string setup_by_hand() {
  return std::string("Install Python 3.12 or newer from ") + build::kPythonSite +
         ", then run: python3 -m pip install numpy opencv-python scipy pillow - and click Check "
         "Ombrine. Step by step: " +
         build::kOmbrineHelpUrl;
}

std::vector<CommandCase> command_cases() {
  std::vector<CommandCase> cases;
  cases.push_back(
      {"install: no plug-in release published is skipped and still up to date",
       "cmd_install_or_update",
       [](InstallCommandWorld& w) {
         w.runtime_current();
         w.backend.function_for_product(
             "get-download", kProProduct,
             FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404));
       },
       true,
       [](const std::string& answer) {
         auto status = json::parse(answer);
         EXPECT_EQ(status["state"], "installed");
         EXPECT_TRUE(status["pro_version"].is_null());
       },
       {kDownloading,
        {"install_pro", "skip", "No release is published yet (Phase 3). Try again later."},
        kUpToDate}});
  cases.push_back(
      {"install: the runtime, then the plug-in, then the cache",
       "cmd_install_or_update",
       [](InstallCommandWorld& w) {
         w.publish_runtime("1.2.0");
         w.offer_plugin_with_solver("2.5.0");
         write_text(w.cache_file(), kCache);
       },
       true,
       [](const std::string& answer) {
         auto status = json::parse(answer);
         EXPECT_EQ(status["pro_version"], "2.5.0");
         EXPECT_EQ(status["runtime_version"], "1.2.0");
         EXPECT_TRUE(status["runtime_message"].is_null());
       },
       {kGettingRuntime,
        runtime_ok("1.2.0"),
        kDownloading,
        {"install_pro", "ok", "Quorvel 2.5.0 installed."},
        kUpToDate},
       [](InstallCommandWorld& w) {
         EXPECT_TRUE(fs::exists(w.plugins() / "QuorvelPro.ofx.bundle" / "Contents" / "Info.plist"));
         EXPECT_EQ(w.manager.lock(w.services.paths)->installed_pro_version, "2.5.0");
         EXPECT_NE(read_text(state_path(w.services.paths)).find("\"2.5.0\""), std::string::npos);
         EXPECT_EQ(read_text(w.cache_file()), "<cache>\n<bundle>Other</bundle>\n</cache>\n");
       }});
  cases.push_back({"install: DaVinci Resolve open: the runtime first, then the refusal",
                   "cmd_install_or_update",
                   [](InstallCommandWorld& w) {
                     w.publish_runtime("1.2.0");
                     w.offer_plugin_with_solver("2.5.0");
                     write_text(w.cache_file(), kCache);
                     testing::resolve_runs_from(w.tools, w.dir.path(), 1);
                   },
                   false,
                   [](const std::string& answer) { EXPECT_EQ(answer, json(kResolveOpen).dump()); },
                   // The refused plug-in step ends failed, not left running on the page.
                   {kGettingRuntime, runtime_ok("1.2.0"), {"install_pro", "error", kResolveOpen}},
                   [](InstallCommandWorld& w) {
                     EXPECT_EQ(read_text(w.cache_file()), kCache);
                     EXPECT_TRUE(w.backend.requests_of("get-download").size() ==
                                 1u);  // the runtime's only
                   }});
  cases.push_back(
      {"install: an error page for the plug-in rejects, no done",
       "cmd_install_or_update",
       [](InstallCommandWorld& w) {
         w.runtime_current();
         w.offer_plugin("2.5.0", "zip");
         w.backend.on("/files/plugin.zip", FakeReply::with(500, "<html>oops</html>", "text/html"));
       },
       false,
       [](const std::string& answer) {
         EXPECT_EQ(answer,
                   json("Download failed: the server answered with status 500 instead of the file")
                       .dump());
       },
       {kDownloading,
        {"install_pro", "error",
         "Download failed: the server answered with status 500 instead of the file"}}});
  cases.push_back({"check: nothing installed asks for a reinstall",
                   "cmd_check_ombrine",
                   [](InstallCommandWorld&) {},
                   true,
                   [](const std::string& answer) {
                     EXPECT_EQ(json::parse(answer)["state"], "reinstall");
                     EXPECT_EQ(json::parse(answer)["fix"], "reinstall");
                   },
                   {}});
  // Which rejection the fix gives when the runtime question brings no usable version: that no
  // runtime exists for this computer only when the backend answered so, else why it could not be
  // asked; the set-up by hand follows either way.
  struct NoRuntime {
    const char* name;
    std::function<void(InstallCommandWorld&)> arrange;
    std::string rejection;
  };
  const std::string by_hand = setup_by_hand();
  const std::string unreachable =
      "Couldn't set up Ombrine: Quorvel's server can't be reached. Check your internet connection "
      "and try again. " +
      by_hand;
  auto runtime_answers = [](FakeReply reply) {
    return [reply](InstallCommandWorld& w) {
      w.backend.function_for_product("check-update", kRuntimeProduct, reply);
    };
  };
  const NoRuntime no_runtime[] = {
      {"fix: runtime question, backend out of reach",
       [](InstallCommandWorld& w) { w.services.http.functions_base_url = kUnreachable; },
       unreachable},
      {"fix: runtime question, a server error",
       runtime_answers(FakeReply::json(R"({"ok":false})", 500)),
       "Couldn't set up Ombrine: Quorvel's server had a problem. Try again in a few minutes. " +
           by_hand},
      {"fix: runtime question, an error page",
       runtime_answers(FakeReply::with(502, "<html>Bad gateway</html>", "text/html")),
       "Couldn't set up Ombrine: The server returned an unexpected response. " + by_hand},
      {"fix: runtime question, no release published",
       runtime_answers(FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404)),
       ombrine_setup_instruction()},
      {"fix: runtime question, an unusable version",
       runtime_answers(FakeReply::json(R"({"update_available":true,"latest_version":"../1.2"})")),
       ombrine_setup_instruction()},
      {"fix: runtime question, no version",
       runtime_answers(FakeReply::json(R"({"update_available":false})")),
       ombrine_setup_instruction()},
  };
  for (const auto& row : no_runtime) {
    cases.push_back({row.name,
                     "cmd_fix_ombrine",
                     row.arrange,
                     false,
                     [rejection = row.rejection](const std::string& answer) {
                       EXPECT_EQ(answer, json(rejection).dump());
                     },
                     {},
                     [](InstallCommandWorld& w) {
                       EXPECT_TRUE(w.backend.requests_of("get-download").empty());
                     }});
  }
  cases.push_back(
      {"fix: the latest runtime already installed is reinstalled, then checked",
       "cmd_fix_ombrine",
       [](InstallCommandWorld& w) {
         w.publish_runtime("1.2.0");
         auto runtime = *w.services.paths.app_support() / "Quorvel" / "runtime";
         write_text(runtime / "runtime.json", R"({"version":"1.2.0"})");
         write_text(runtime / "1.2.0" / "bin" / "python3", "old");
         // What an install keeps in every runtime it places: the manifest it was checked against.
         write_text(runtime / "1.2.0" / "runtime_manifest.json", "{}");
       },
       true,
       [](const std::string& answer) { EXPECT_EQ(json::parse(answer)["state"], "reinstall"); },
       // What the check found ends its step: no running step is left behind.
       {kGettingRuntime,
        runtime_ok("1.2.0"),
        kCheckingOmbrine,
        {"runtime", "error",
         "the Ombrine solver files were not found in the installed Quorvel - click Update to "
         "reinstall it"}},
       [](InstallCommandWorld& w) {
         EXPECT_EQ(w.backend.requests_of("get-download").size(), 1u);
         auto python =
             *w.services.paths.app_support() / "Quorvel" / "runtime" / "1.2.0" / "bin" / "python3";
         EXPECT_EQ(read_text(python), kAnsweringPython);
       }});
  cases.push_back(
      {"fix: runtime installed, the plug-in's solver answers: ready",
       "cmd_fix_ombrine",
       [](InstallCommandWorld& w) {
         w.publish_runtime("1.2.0");
         write_text(w.plugins() / "QuorvelPro.ofx.bundle" / "Contents" / "Resources" / "tools" /
                        "cp_match_helper.py",
                    "# solver");
       },
       true,
       [](const std::string& answer) {
         EXPECT_EQ(
             answer,
             R"({"state":"ready","summary":"Ombrine ready","detail":null,"python":"Quorvel runtime 1.2.0","runtime":true,"fix":"none","note":null})");
       },
       {kGettingRuntime, runtime_ok("1.2.0"), kCheckingOmbrine, kOmbrineReady}});
  cases.push_back(
      {"fix: a failed runtime install rejects with its message",
       "cmd_fix_ombrine",
       [](InstallCommandWorld& w) {
         w.backend.function_for_product("check-update", kRuntimeProduct,
                                        FakeReply::json(R"({"latest_version":"1.2.0"})"));
       },
       false,
       [](const std::string& answer) {
         auto text = json::parse(answer).get<std::string>();
         EXPECT_EQ(text.rfind("Ombrine's runtime could not be installed: ", 0), 0u) << text;
       },
       {kGettingRuntime, {"runtime", "error", "*"}}});
  return cases;
}

class InstallCommands : public ::testing::TestWithParam<size_t> {};

TEST_P(InstallCommands, Case) {
  const CommandCase c = command_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  InstallCommandWorld world;
  c.arrange(world);
  const CommandSpec* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr);
  Answer answer = spec->body(world.context, json::object());
  EXPECT_EQ(answer.ok, c.resolves) << answer.json;
  c.answer(answer.json);
  auto steps = folded(world.steps->steps());
  ASSERT_EQ(steps.size(), c.steps.size()) << json(steps).dump();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (c.steps[i][2] == "*") steps[i][2] = "*";
    EXPECT_EQ(steps[i], c.steps[i]);
  }
  c.check(world);
}

QUORVEL_CASE_TABLE(InstallCommands, command_cases);

// When the backend answered that no runtime is published, the set-up by hand comes after the
// sentence that says so; the fix's rejections above end with the same set-up.
TEST(OmbrineSetupInstruction, SaysWhyThenTheSetUpByHand) {
  EXPECT_EQ(ombrine_setup_instruction(),
            "The Quorvel runtime is not available for this computer yet. " + setup_by_hand());
}

// Another window of the program installing the runtime holds the runtime folder: the fix answers
// at once why it cannot go on, and neither copies nor checks anything meanwhile.
TEST(FixOmbrineCommand, AnswersAtOnceWhileAnotherWindowInstallsTheRuntime) {
  InstallCommandWorld world;
  world.publish_runtime("1.2.0");
  fs::create_directories(app_store_receipt_dir(world.services.paths));
  auto held = lock_runtime_store(world.services.paths, real_sleeper());
  ASSERT_TRUE(held);
  Answer answer = find_command("cmd_fix_ombrine")->body(world.context, json::object());
  EXPECT_FALSE(answer.ok);
  std::string busy = runtime_failure_sentence(kStoreBusyCause);
  EXPECT_EQ(json::parse(answer.json), busy);
  EXPECT_EQ(folded(world.steps->steps()), (std::vector<Step>{{"runtime", "error", busy}}));
  EXPECT_FALSE(fs::exists(*runtime_dir(world.services.paths)));
}

// The plug-in installs while the runtime does not: the plug-in's own step still ends well, but
// nothing says "Up to date.", and the answer asks to finish the set-up and carries the runtime's
// failure, whether its install failed or another window held the runtime folder.
TEST(InstallOrUpdateCommand, ARuntimeThatFailedOrWasRefusedLeavesTheSetUpToFinish) {
  struct Row {
    const char* name;
    std::function<void(InstallCommandWorld&, std::vector<UniqueFd>& held)> arrange;
  };
  const Row rows[] = {
      {"the release document answers 500",
       [](InstallCommandWorld& w, std::vector<UniqueFd>&) {
         w.backend.function_for_product("check-update", kRuntimeProduct,
                                        FakeReply::json(R"({"latest_version":"1.4.0"})"));
         w.backend.function_for_product("get-download", kRuntimeProduct,
                                        FakeReply::json(R"({"ok":false})", 500));
       }},
      {"another window installs the runtime",
       [](InstallCommandWorld& w, std::vector<UniqueFd>& held) {
         w.publish_runtime("1.4.0");
         auto lock = lock_runtime_store(w.services.paths, w.services.sleep);
         ASSERT_TRUE(lock);
         held.push_back(std::move(*lock));
       }},
      {"a runtime in place, its update fails",
       [](InstallCommandWorld& w, std::vector<UniqueFd>&) {
         auto runtime = *w.services.paths.app_support() / "Quorvel" / "runtime";
         write_text(runtime / "runtime.json", R"({"version":"1.3.0"})");
         write_text(runtime / "1.3.0" / "bin" / "python3", "");
         w.backend.function_for_product("check-update", kRuntimeProduct,
                                        FakeReply::json(R"({"latest_version":"1.4.0"})"));
         w.backend.function_for_product("get-download", kRuntimeProduct,
                                        FakeReply::json(R"({"ok":false})", 500));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallCommandWorld world;
    testing::record_state(world.services.paths, testing::pro_recorded("1.0.0"), false);
    world.offer_plugin_with_solver("2.5.0");
    std::vector<UniqueFd> held;
    row.arrange(world, held);
    Answer answer = find_command("cmd_install_or_update")->body(world.context, json::object());
    ASSERT_TRUE(answer.ok) << answer.json;

    // Whether the runtime's step began before it failed is the runtime install's business.
    std::vector<Step> steps;
    for (const auto& step : folded(world.steps->steps())) {
      if (step[0] != "runtime" || step[1] != "running") steps.push_back(step);
    }
    ASSERT_EQ(steps.size(), 3u) << json(steps).dump();
    EXPECT_EQ(steps[0][0], "runtime");
    EXPECT_EQ(steps[0][1], "error");
    EXPECT_EQ(steps[1], kDownloading);
    EXPECT_EQ(steps[2], (Step{"install_pro", "ok", "Quorvel 2.5.0 installed."}));
    auto status = json::parse(answer.json);
    EXPECT_EQ(status["pro_version"], "2.5.0");
    EXPECT_EQ(status["state"], "action_needed");
    EXPECT_TRUE(status["runtime_needed"]);
    EXPECT_EQ(status["runtime_message"], steps[0][2]);
    EXPECT_TRUE(fs::exists(world.plugins() / "QuorvelPro.ofx.bundle" / "Contents" / "Info.plist"));
  }
}

// The home is full while the plug-in folder, on another disk, takes the new bundle: the swap is
// noted, the bundle copied, then the state cannot be saved. The step ends in "error" and the
// command rejects with a sentence that says which version was installed, that it is not recorded,
// and the system's cause; no "Up to date.". The OFX cache is cleared for the new bundle, and the
// note that stays makes the card name it, in this run and after a restart, until the next save
// that succeeds (here the agreement's acceptance) records it and drops the note.
TEST(InstallOrUpdateCommand, AVersionThatCannotBeSavedIsSaidAndTheNextSaveRecordsIt) {
  InstallCommandWorld world;
  world.runtime_current();
  testing::record_state(world.services.paths, testing::pro_recorded("1.0.0"), false);
  const fs::path bundle = world.plugins() / "QuorvelPro.ofx.bundle";
  write_text(bundle / "Contents" / "Info.plist", "plist 1.0.0");
  world.offer_plugin_with_solver("2.0.0");
  write_text(world.cache_file(), kCache);

  const fs::path seen = world.dir.path() / "seen-in-child.json";
  auto ended = testing::run_in_child(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit file_size{};
        if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return 2;
        // The state takes some 130 bytes; the OFX cache, rewritten, 40.
        testing::fill_disk_after_copy(world.tools, ::getpid(), 64);
        Answer answer = find_command("cmd_install_or_update")->body(world.context, json::object());
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        json out;
        out["ok"] = answer.ok;
        out["answer"] = json::parse(answer.json);
        out["steps"] = folded(world.steps->steps());
        out["status"] = json::parse(find_command("cmd_status")->body(world.context, {}).json);
        out["saved"] = read_text(state_path(world.services.paths));
        return write_file(seen, out.dump()) ? 0 : 3;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(ended, 0);
  json out = json::parse(read_text(seen));

  const std::string not_recorded =
      "Quorvel 2.0.0 was installed but could not be recorded (File too large). Quorvel Plugin "
      "Manager records it once it can, at the latest when it next starts.";
  EXPECT_FALSE(out["ok"]);
  EXPECT_EQ(out["answer"], not_recorded);
  EXPECT_EQ(out["steps"],
            json(std::vector<Step>{kDownloading, {"install_pro", "error", not_recorded}}));
  EXPECT_EQ(read_text(bundle / "Contents" / "Info.plist"), "plist");
  EXPECT_EQ(read_text(world.cache_file()), "<cache>\n<bundle>Other</bundle>\n</cache>\n");
  EXPECT_EQ(out["status"]["pro_version"], "2.0.0");
  EXPECT_EQ(parse_state(out["saved"].get<std::string>()).installed_pro_version, "1.0.0");

  // As after a restart: a process that never saw the install reads the note.
  Manager restarted;
  CommandContext again{restarted, world.services};
  EXPECT_EQ(json::parse(find_command("cmd_status")->body(again, {}).json)["pro_version"], "2.0.0");
  ASSERT_TRUE(plugin_swap_note_path(world.services.paths));
  EXPECT_TRUE(fs::exists(*plugin_swap_note_path(world.services.paths)));
  EXPECT_TRUE(find_command("cmd_accept_eula")->body(again, {}).ok);
  AppState saved = load_state(world.services.paths);
  EXPECT_EQ(saved.installed_pro_version, "2.0.0");
  EXPECT_EQ(saved.eula_accepted_version, "1.0");
  EXPECT_FALSE(fs::exists(*plugin_swap_note_path(world.services.paths)));
}

// With the App Store edition of DaVinci Resolve, each install-type command ends with "done" only
// when its system copy was made: a copy that failed says so last, and the answer stays as built.
TEST(AppStoreCopyInCommands, AFailedCopyIsTheLastWord) {
  const std::string copy_failed =
      std::string(
          "Could not set up Ombrine for the App Store version of DaVinci Resolve. Ombrine "
          "works in DaVinci Resolve from ") +
      build::kResolveMakerSite + ".";
  struct Row {
    const char* command;
    bool copy_made;
    Step last;
  };
  const Row rows[] = {
      {"cmd_install_or_update", false, {"install_pro", "ok", "Quorvel 2.5.0 installed."}},
      {"cmd_install_or_update", true, kUpToDate},
      {"cmd_install_runtime", false, {"runtime", "error", copy_failed}},
      {"cmd_install_runtime", true, kOmbrineReady},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + (row.copy_made ? ", copy made" : ", copy failed"));
    InstallCommandWorld world;
    testing::record_state(world.services.paths, testing::pro_recorded("1.0.0"), false);
    world.runtime_current();
    world.offer_plugin_with_solver("2.5.0");
    fs::create_directories(app_store_receipt_dir(world.services.paths));
    // A machine-wide folder that can be written takes the copy without a prompt; without one the
    // administrator prompt asks for it, and here it is cancelled.
    if (row.copy_made) {
      fs::create_directories(system_runtime_dir(world.services.paths).parent_path());
    } else {
      testing::cancel_prompt(world.tools, "App Store version");
    }

    Answer answer = find_command(row.command)->body(world.context, json::object());
    ASSERT_TRUE(answer.ok) << answer.json;
    auto steps = folded(world.steps->steps());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), row.last) << json(steps).dump();
    const Step copy_end = row.copy_made
                              ? Step{"runtime", "ok",
                                     "Ombrine is set up for the App Store version of DaVinci "
                                     "Resolve."}
                              : Step{"runtime", "error", copy_failed};
    EXPECT_NE(std::find(steps.begin(), steps.end(), copy_end), steps.end()) << json(steps).dump();
    EXPECT_EQ(system_runtime_is_current(world.services.paths, "1.2.0", std::nullopt),
              row.copy_made);
    auto status = json::parse(answer.json);
    EXPECT_EQ(status["state"], "installed");
    EXPECT_TRUE(status["runtime_message"].is_null());
    EXPECT_EQ(status["runtime_version"], "1.2.0");
  }
}

// Two install-type commands never run at once: a second waits for the first to end.
TEST(InstallCommandLock, ASecondInstallWaitsForTheFirst) {
  InstallCommandWorld world;
  world.services.http.functions_base_url = kUnreachable;
  for (const char* name : {"cmd_install_or_update", "cmd_install_runtime", "cmd_fix_ombrine"}) {
    SCOPED_TRACE(name);
    std::unique_lock first(world.services.install_runs);
    auto second = std::async(std::launch::async, [&] {
      return find_command(name)->body(world.context, json::object());
    });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    first.unlock();
    second.get();
  }
  // The check is no install: it runs beside one.
  std::lock_guard running(world.services.install_runs);
  EXPECT_TRUE(find_command("cmd_check_ombrine")->body(world.context, json::object()).ok);
}

// Every event of a test's work, as (event, payload).
class EventLog final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, json::parse(payload));
  }
  std::vector<json> of(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& [name, payload] : events_) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

json running_job(InstallCommandWorld& world) {
  return json::parse(find_command("cmd_running_job")->body(world.context, json::object()).json);
}

// A page loaded while an install runs (the window loads its page again when the page's process
// dies) learns from cmd_running_job which command runs and where each of its steps stands; the
// install's end goes out as the "job" event with the command's own answer, which the old page's
// call would have got.
TEST(RunningJob, APageLoadedDuringAnInstallLearnsOfItAndOfItsEnd) {
  InstallCommandWorld world;
  auto events = std::make_shared<EventLog>();
  world.services.events = events;
  world.backend.function_for_product(
      "check-update", kRuntimeProduct,
      FakeReply::json(R"({"update_available":true,"latest_version":"1.2.0"})"));
  // The download's address is asked for and the answer is held back: the install runs meanwhile.
  world.backend.function_for_product("get-download", kRuntimeProduct,
                                     FakeReply::misbehaving(FakeReply::Kind::Stall));
  EXPECT_EQ(running_job(world), nullptr);

  auto install = std::async(std::launch::async, [&] {
    return find_command("cmd_install_runtime")->body(world.context, json::object());
  });
  json job;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       world.backend.requests_of("get-download").empty() &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  job = running_job(world);
  ASSERT_TRUE(job.is_object()) << job;
  EXPECT_EQ(job["command"], "cmd_install_runtime");
  auto sent = events->of("step");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(job["steps"], json::array({sent.back()}));

  Answer answer = install.get();
  // Ended, the job stays known with its answer, for a page that was not there to hear its end.
  json ended = running_job(world);
  EXPECT_EQ(ended["job"], job["job"]);
  EXPECT_EQ(ended["command"], "cmd_install_runtime");
  EXPECT_EQ(ended["end"]["ok"], answer.ok);
  EXPECT_EQ(ended["end"]["answer"], json::parse(answer.json));
  EXPECT_GT(ended["end"]["number"], job["job"]);
  auto ends = events->of("job");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["job"], job["job"]);
  EXPECT_EQ(ends[0]["command"], "cmd_install_runtime");
  EXPECT_EQ(ends[0]["ok"], answer.ok);
  EXPECT_EQ(ends[0]["answer"], json::parse(answer.json));

  // The next run has a number of its own: an end seen before cannot be taken for it.
  auto again = std::async(std::launch::async, [&] {
    return find_command("cmd_install_or_update")->body(world.context, json::object());
  });
  again.get();
  ends = events->of("job");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1]["command"], "cmd_install_or_update");
  EXPECT_NE(ends[1]["job"], ends[0]["job"]);
}

// Each step name keeps only where it stands last; the names keep the order they last came in.
TEST(RunningJob, KeepsTheLatestStepOfEachName) {
  RunningJob record;
  record.note_step({"runtime", "running", "before any run"});
  EXPECT_FALSE(record.view());
  record.begin("cmd_fix_ombrine");
  record.note_step({"runtime", "running", "Downloading 10%"});
  record.note_step({"done", "ok", "first"});
  record.note_step({"runtime", "running", "Downloading 90%"});
  auto view = record.view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->command, "cmd_fix_ombrine");
  ASSERT_EQ(view->steps.size(), 2u);
  EXPECT_EQ(view->steps[0].name, "done");
  EXPECT_EQ(view->steps[1].message, "Downloading 90%");
  record.end(false, R"("refused")");
  record.note_step({"runtime", "running", "after its end"});
  view = record.view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->end);
  EXPECT_FALSE(view->end->ok);
  EXPECT_EQ(view->end->json, R"("refused")");
  EXPECT_GT(view->end->number, view->number);
  EXPECT_EQ(view->steps[1].message, "Downloading 90%");

  // The next run replaces it; kept answers are numbered with the runs.
  record.keep_answer("ombrine", true, "{}");
  EXPECT_GT(record.begin("cmd_install_runtime"), record.kept_answer("ombrine")->number);
  EXPECT_FALSE(record.view()->end);
  EXPECT_TRUE(record.view()->steps.empty());
  EXPECT_FALSE(record.kept_answer("other"));
}

// What the Ombrine panel drew last, from a check or a fix, stays known for a page loaded again,
// numbered with the jobs.
TEST(RunningJob, KeepsTheOmbrinePanelsLastAnswer) {
  InstallCommandWorld world;
  world.services.http.functions_base_url = kUnreachable;
  Answer check = find_command("cmd_check_ombrine")->body(world.context, json::object());
  json kept = running_job(world);
  EXPECT_TRUE(kept["job"].is_null());
  EXPECT_TRUE(kept["end"].is_null());
  EXPECT_EQ(kept["ombrine"]["ok"], true);
  EXPECT_EQ(kept["ombrine"]["answer"], json::parse(check.json));

  Answer fix = find_command("cmd_fix_ombrine")->body(world.context, json::object());
  ASSERT_FALSE(fix.ok);
  kept = running_job(world);
  EXPECT_EQ(kept["command"], "cmd_fix_ombrine");
  EXPECT_EQ(kept["ombrine"]["ok"], false);
  EXPECT_EQ(kept["ombrine"]["answer"], json::parse(fix.json));
  EXPECT_EQ(kept["end"]["answer"], json::parse(fix.json));
  EXPECT_LT(kept["ombrine"]["number"], kept["end"]["number"]);
}

// What the page's message line shows after an action outside a job (an update check, say) is kept
// numbered with the jobs: a page loaded again shows a job's end only while nothing came after it.
TEST(RunningJob, KeepsTheMessageLineNumberedWithTheJobs) {
  InstallCommandWorld world;
  world.services.http.functions_base_url = kUnreachable;
  const CommandSpec* keep = find_command("cmd_keep_message");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(running_job(world), nullptr);
  EXPECT_EQ(keep->body(world.context, {{"text", "Before"}, {"kind", "ok"}}).json, "null");
  json kept = running_job(world);
  EXPECT_TRUE(kept["job"].is_null());
  EXPECT_EQ(kept["message"]["answer"], json({{"text", "Before"}, {"kind", "ok"}}));

  Answer failed = find_command("cmd_install_runtime")->body(world.context, json::object());
  kept = running_job(world);
  EXPECT_LT(kept["message"]["number"], kept["end"]["number"]);

  // A kind the page does not draw is kept as a neutral line.
  keep->body(world.context, {{"text", ""}, {"kind", "ok err"}});
  kept = running_job(world);
  EXPECT_GT(kept["message"]["number"], kept["end"]["number"]);
  EXPECT_EQ(kept["message"]["answer"], json({{"text", ""}, {"kind", ""}}));
  EXPECT_EQ(kept["end"]["answer"], json::parse(failed.json));
}

// The Ombrine panel's last answer speaks of the files that were in place when its check began:
// once another runtime is in place (another window installed it), or the runtime's interpreter or
// the plug-in's bundle has gone behind the program's back, a page loaded again is not given it to
// draw.
TEST(RunningJob, AKeptOmbrineAnswerGoesOnceWhatItRestsOnChanges) {
  auto install_a_runtime = [](InstallCommandWorld& world, const std::string& version) {
    auto runtime = *world.services.paths.app_support() / "Quorvel" / "runtime";
    write_text(runtime / version / "bin" / "python3", "");
    write_text(runtime / "runtime.json", json{{"version", version}}.dump());
  };
  auto kept = [](InstallCommandWorld& world) {
    json job = running_job(world);
    return job.is_object() ? job["ombrine"] : json();
  };
  struct Change {
    const char* name;
    std::function<void(InstallCommandWorld&)> apply;
  };
  const Change changes[] = {
      {"another runtime installed", [&](InstallCommandWorld& w) { install_a_runtime(w, "1.3.0"); }},
      {"the runtime's python deleted",
       [](InstallCommandWorld& w) {
         fs::remove(*w.services.paths.app_support() / "Quorvel" / "runtime" / "1.2.0" / "bin" /
                    "python3");
       }},
      {"the plug-in's bundle removed",
       [](InstallCommandWorld& w) { fs::remove_all(w.plugins() / "QuorvelPro.ofx.bundle"); }},
  };
  for (const char* command : {"cmd_check_ombrine", "cmd_fix_ombrine"}) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(command) + ", " + change.name);
      InstallCommandWorld world;
      world.services.http.functions_base_url = kUnreachable;
      write_text(world.plugins() / "QuorvelPro.ofx.bundle" / "Contents" / "Resources" / "tools" /
                     "cp_match_helper.py",
                 "# solver");
      install_a_runtime(world, "1.2.0");
      find_command(command)->body(world.context, json::object());
      EXPECT_TRUE(kept(world).is_object());
      find_command("cmd_status")->body(world.context, json::object());
      EXPECT_TRUE(kept(world).is_object()) << "a look changes nothing";
      change.apply(world);
      EXPECT_TRUE(kept(world).is_null());
    }
  }
}

}  // namespace
}  // namespace quorvel
