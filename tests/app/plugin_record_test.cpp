// The record of the installed plug-in as the disk has it: across a kill or a power loss at any
// moment of an install, and across two running copies of the program on one home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/releases.h"
#include "app/install_commands.h"
#include "app/legal_commands.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/update_commands.h"
#include "install/ofx_cache.h"
#include "install/plugin_install.h"
#include "platform/files.h"
#include "platform/manager_lock.h"
#include "platform/sha256.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/file_call_stop.h"
#include "support/installed_plugin.h"
#include "support/mac_tools.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::read_text;
using testing::write_text;

// One home with Pro 1.0.0 installed and recorded, the agreement accepted, and the backend offering
// Pro 2.0.0.
struct RecordWorld {
  RecordWorld() {
    services.paths = dir.paths();
    services.http = backend.settings();
    services.sleep = [](std::chrono::milliseconds) {};
    const passwd* user = ::getpwuid(::geteuid());
    ::setenv("USER", user ? user->pw_name : "nobody", 1);
    AppState state = testing::pro_recorded("1.0.0");
    state.eula_accepted_version = "1.0";
    state.eula_accepted_at = 1'780'000'000;
    testing::record_state(services.paths, state, false);
    write_bundle(bundle(), "1.0.0");
    // The old copy's own files, whose removal a test can stop in.
    for (int n = 0; n < 3; ++n) {
      write_text(bundle() / "Contents" / "Resources" / ("old-only-" + std::to_string(n)), "old");
    }
    static const std::string zip = testing::make_zip({
        {"QuorvelPro.ofx.bundle/Contents/Info.plist", "plist 2.0.0"},
        {"QuorvelPro.ofx.bundle/Contents/MacOS/QuorvelPro.ofx", "binary 2.0.0"},
    });
    backend.serve_file("/files/plugin.zip", zip);
    json answer = {{"download_url", backend.url("/files/plugin.zip")},
                   {"version", "2.0.0"},
                   {"sha256", sha256_hex(zip)}};
    backend.function_for_product("get-download", kProProduct, FakeReply::json(answer.dump()));
    auto no_update = FakeReply::json(R"({"update_available":false})");
    backend.function_for_product("check-update", kRuntimeProduct, no_update);
    backend.function_for_product("check-update", kModelsProduct, no_update);
    backend.function_for_product(
        "check-update", kProProduct,
        FakeReply::json(R"({"update_available":true,"latest_version":"2.0.0"})"));
  }

  static void write_bundle(const fs::path& at, const std::string& version) {
    write_text(at / "Contents" / "Info.plist", "plist " + version);
    write_text(at / "Contents" / "MacOS" / "QuorvelPro.ofx", "binary " + version);
  }

  fs::path plugins() const { return ofx_plugins_dir(services.paths); }
  fs::path bundle() const { return plugins() / "QuorvelPro.ofx.bundle"; }
  fs::path manager_folder() const { return *services.paths.manager_support(); }
  fs::path note() const { return *plugin_swap_note_path(services.paths); }

  // The version of the whole bundle in place, from its two files; none when nothing is there, or
  // what is there is not one whole bundle.
  std::optional<std::string> version_in_place() const {
    if (!fs::exists(bundle() / "Contents" / "Info.plist")) return std::nullopt;
    std::string plist = read_text(bundle() / "Contents" / "Info.plist");
    std::string binary = read_text(bundle() / "Contents" / "MacOS" / "QuorvelPro.ofx");
    if (plist.substr(6) != binary.substr(7)) return std::nullopt;
    return plist.substr(6);
  }

  // What start-up does, on the same home and machine root.
  std::unique_ptr<Core> start() {
    return start_core([this](Services& started) {
      started.paths = services.paths;
      started.http = services.http;
      started.sleep = services.sleep;
    });
  }

  testing::TempDir dir;
  Services services;
  FakeBackend backend;
  testing::FakeTools tools = testing::working_mac_tools(dir.path());
};

json status_of(Core& core) {
  auto context = core.context();
  return json::parse(find_command("cmd_status")->body(context, json::object()).json);
}

// Where an install is killed: a point it reports, a stalled tool, or a file call.
struct KillCase {
  std::string name;
  std::function<void(RecordWorld&, PluginInstallOptions&, const fs::path& ready)> arm;
  bool through_administrator = false;
  std::string version_after;  // what is in place, and what the card and state.json say
};

void kill_at(PluginInstallOptions& options, std::string point) {
  options.reached = [point](std::string_view reached) {
    if (reached == point) ::raise(SIGKILL);
  };
}

std::vector<KillCase> kill_cases() {
  auto at = [](const char* point) {
    return [point](RecordWorld&, PluginInstallOptions& options, const fs::path&) {
      kill_at(options, point);
    };
  };
  auto stalled = [](const char* tool) {
    return [tool](RecordWorld& w, PluginInstallOptions&, const fs::path& ready) {
      testing::stall_first_call(w.tools, tool, ready);
    };
  };
  std::vector<KillCase> cases = {
      {"before the note", at("noting"), false, "1.0.0"},
      {"writing the note, before its rename",
       [](RecordWorld&, PluginInstallOptions&, const fs::path&) {
         testing::kill_at_file_call(testing::FileCall::Rename, "plugin-swap.json.tmp-");
       },
       false, "1.0.0"},
      {"noted, copying beside the bundle", stalled("ditto"), false, "1.0.0"},
      {"between the swap's two moves", at("moved_aside"), false, "1.0.0"},
      {"swapped, not recorded", at("swapped"), false, "2.0.0"},
      {"swapped, writing the record, before its rename",
       [](RecordWorld&, PluginInstallOptions&, const fs::path&) {
         testing::kill_at_file_call(testing::FileCall::Rename, "state.json.tmp-");
       },
       false, "2.0.0"},
      {"recorded, the old copy not yet removed", at("recorded"), false, "2.0.0"},
      {"inside the old copy's removal",
       [](RecordWorld&, PluginInstallOptions&, const fs::path&) {
         testing::kill_at_file_call(testing::FileCall::Removal, "old-only-");
       },
       false, "2.0.0"},
      {"noted, at the administrator prompt", stalled("osascript"), true, "1.0.0"},
      {"swapped by the administrator, not recorded", at("swapped"), true, "2.0.0"},
  };
  return cases;
}

class KilledPluginInstall : public ::testing::TestWithParam<size_t> {};

// Wherever the install is killed, the next start's card names the bundle in place, state.json
// says the same, the note is settled and nothing is left in the plug-ins folder or the manager's
// folder but what belongs there.
TEST_P(KilledPluginInstall, TheNextStartNamesTheBundleInPlace) {
  const KillCase c = kill_cases()[GetParam()];
  RecordWorld world;
  const fs::path ready = world.dir.path() / "ready";
  pid_t child = testing::fork_child([&] {
    Manager manager;
    PluginInstallOptions options = plugin_install_options(manager, world.services);
    if (c.through_administrator) {
      options.bundle_is_writable = [](const fs::path&) { return false; };
    }
    c.arm(world, options, ready);
    auto result = install_plugin_bundle(world.services, options);
    std::fprintf(stderr, "the install ended by itself: %s\n",
                 result ? "installed" : result.error().message.c_str());
    return 0;
  });
  ASSERT_GT(child, 0);
  // A stalled tool tells where it stands; the install and the tool's group are killed there.
  int status = 0;
  pid_t ended = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(ready) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended != 0) break;
  }
  if (ended == 0) {
    ASSERT_TRUE(fs::exists(ready)) << "the install never reached its stop";
    ::kill(child, SIGKILL);
    pid_t stalled = static_cast<pid_t>(std::stoi(read_text(ready)));
    ::kill(-::getpgid(stalled), SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install ended by itself";
  // One whole bundle in place, or (killed between the two moves) none: the old one is set aside.
  if (fs::exists(world.bundle())) {
    ASSERT_EQ(world.version_in_place(), c.version_after);
  }

  auto core = world.start();
  EXPECT_EQ(status_of(*core)["pro_version"], c.version_after);
  EXPECT_EQ(load_state(world.services.paths).installed_pro_version, c.version_after);
  EXPECT_EQ(load_state(world.services.paths).eula_accepted_version, "1.0");
  EXPECT_FALSE(fs::exists(world.note()));
  core.reset();  // the sweep is done once the core is gone

  EXPECT_EQ(world.version_in_place(), c.version_after);
  EXPECT_EQ(testing::tree_of(world.plugins()).count("QuorvelPro.ofx.bundle/Contents/Resources"),
            c.version_after == "1.0.0" ? 1u : 0u);
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(world.plugins())) {
    beside.insert(entry.path().filename());
  }
  EXPECT_EQ(beside, (std::set<std::string>{"QuorvelPro.ofx.bundle"}));
  for (const auto& entry : fs::directory_iterator(world.manager_folder())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "state.json" || name == "state.lock" || name == "plugin-install.lock")
        << name;
  }
}

QUORVEL_CASE_TABLE(KilledPluginInstall, kill_cases);

// Killed in the administrator's script between its two moves, as a power loss would stop it: the
// installed bundle is set aside under the script's own name, which only the script may move. The
// next start names no version (nothing is in place) and keeps the note, and the next install's
// script puts the old bundle back before it swaps, so the card ends at the new version with
// nothing left beside it.
TEST(KilledAdministratorScript, TheNextInstallPutsBackThenSwaps) {
  RecordWorld world;
  const fs::path stops = world.dir.path() / "stops";
  const fs::path child_pid = world.dir.path() / "child.pid";
  // An "mv" that, at its second call (the new copy moving in), kills the script and the install.
  write_text(stops / "mv", "#!/bin/sh\nn=$(cat '" + (stops / "count").string() +
                               "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                               (stops / "count").string() +
                               "'\nif [ $n = 2 ]; then kill -9 $(cat '" + child_pid.string() +
                               "') $PPID; exit 1; fi\nexec /bin/mv \"$@\"\n");
  fs::permissions(stops / "mv", fs::perms::owner_all);
  pid_t child = testing::fork_child([&] {
    testing::publish_text(child_pid, std::to_string(::getpid()));
    ::setenv("PATH", (stops.string() + ":" + ::getenv("PATH")).c_str(), 1);
    Manager manager;
    PluginInstallOptions options = plugin_install_options(manager, world.services);
    options.bundle_is_writable = [](const fs::path&) { return false; };
    (void)install_plugin_bundle(world.services, options);
    return 0;
  });
  ASSERT_EQ(testing::wait_child(child, 60s), 128 + SIGKILL);
  ASSERT_FALSE(fs::exists(world.bundle()));
  ASSERT_TRUE(fs::exists(world.plugins() / ".QuorvelPro.ofx.bundle.old"));

  auto core = world.start();
  json status = status_of(*core);
  EXPECT_TRUE(status["pro_version"].is_null());
  EXPECT_EQ(status["message"], kPluginGoneMessage);
  EXPECT_TRUE(fs::exists(world.note()));

  auto context = core->context();
  Answer installed = find_command("cmd_install_or_update")->body(context, json::object());
  ASSERT_TRUE(installed.ok) << installed.json;
  EXPECT_EQ(json::parse(installed.json)["pro_version"], "2.0.0");
  core.reset();
  EXPECT_EQ(world.version_in_place(), "2.0.0");
  EXPECT_EQ(load_state(world.services.paths).installed_pro_version, "2.0.0");
  EXPECT_FALSE(fs::exists(world.note()));
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(world.plugins())) {
    beside.insert(entry.path().filename());
  }
  EXPECT_EQ(beside, (std::set<std::string>{"QuorvelPro.ofx.bundle"}));
}

// A note that cannot be written (the disk is full) stops the install before the plug-ins folder is
// touched, with the cause; the record and the card stay as they were.
TEST(PluginSwapNote, ANoteThatCannotBeWrittenStopsTheInstallBeforeTheSwap) {
  RecordWorld world;
  const auto before = testing::tree_of(world.plugins());
  const fs::path seen = world.dir.path() / "seen.json";
  auto ended = testing::run_in_child(
      [&] {
        Manager manager;
        PluginInstallOptions options = plugin_install_options(manager, world.services);
        rlimit file_size{};
        if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return 2;
        options.reached = [file_size](std::string_view point) {
          if (point != "noting") return;
          // The disk fills up now: the note is the next thing written.
          ::signal(SIGXFSZ, SIG_IGN);
          rlimit full{16, file_size.rlim_max};
          ::setrlimit(RLIMIT_FSIZE, &full);
        };
        auto result = install_plugin_bundle(world.services, options);
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        json out = result ? json("<ok>") : json(result.error().message);
        testing::write_text(seen, out.dump());
        return 0;
      },
      60s);
  ASSERT_EQ(ended, 0);
  std::string message = json::parse(read_text(seen)).get<std::string>();
  EXPECT_EQ(message.rfind("Nothing was installed: the install could not note what it was about "
                          "to do (File too large).",
                          0),
            0u)
      << message;
  EXPECT_EQ(testing::tree_of(world.plugins()), before);
  EXPECT_FALSE(fs::exists(world.note()));
  Manager manager;
  EXPECT_EQ(current_status(manager, world.services).pro_version, "1.0.0");
}

// Two windows on one home, each a running copy with its own Manager: window B is open while, in
// window A, the user accepts the agreement and updates to 2.0.0; then the user accepts in B. The
// acceptance changes only its own fields over what state.json holds now, and B's card says 2.0.0
// with no update offered.
TEST(TwoWindows, AnAcceptanceInOneKeepsTheUpdateOfTheOther) {
  RecordWorld world;
  testing::record_state(world.services.paths, testing::pro_recorded("1.0.0"), false);
  Manager window_a;
  Manager window_b;
  Services services_b;
  services_b.paths = world.services.paths;
  services_b.http = world.services.http;
  services_b.sleep = world.services.sleep;
  CommandContext a{window_a, world.services};
  CommandContext b{window_b, services_b};
  // Both open with the check that the page runs at start: 2.0.0 is offered.
  for (CommandContext* window : {&a, &b}) {
    json checked =
        json::parse(find_command("cmd_check_update")->body(*window, json::object()).json);
    ASSERT_EQ(checked["state"], "update");
    ASSERT_EQ(checked["pro_version"], "1.0.0");
  }

  ASSERT_TRUE(find_command("cmd_accept_eula")->body(a, json::object()).ok);
  Answer updated = find_command("cmd_install_or_update")->body(a, json::object());
  ASSERT_TRUE(updated.ok) << updated.json;
  ASSERT_EQ(load_state(world.services.paths).installed_pro_version, "2.0.0");

  Answer accepted = find_command("cmd_accept_eula")->body(b, json::object());
  ASSERT_TRUE(accepted.ok) << accepted.json;
  json card = json::parse(accepted.json);
  EXPECT_EQ(card["pro_version"], "2.0.0");
  EXPECT_NE(card["state"], "update");
  EXPECT_EQ(card["message"].get<std::string>().rfind("Update available", 0), std::string::npos);
  AppState saved = load_state(world.services.paths);
  EXPECT_EQ(saved.installed_pro_version, "2.0.0");
  EXPECT_EQ(saved.eula_accepted_version, "1.0");
  json status = json::parse(find_command("cmd_status")->body(b, json::object()).json);
  EXPECT_EQ(status, card);
}

// A change waits for another copy's change to end, and gives up with a sentence once it has waited
// past its bound; the record is then left as it was.
TEST(RecordLock, AChangeWaitsForAnotherAndGivesUpPastItsBound) {
  testing::TempDir dir;
  Paths paths = dir.paths();
  testing::record_state(paths, testing::pro_recorded("1.0.0"), false);
  auto held = lock_manager_record(paths, kRecordLockName);
  ASSERT_TRUE(held);
  std::thread letting_go([&] {
    std::this_thread::sleep_for(300ms);
    held->reset();
  });
  Manager manager;
  auto waited = manager.lock(paths).update([](AppState& s) { s.eula_accepted_version = "1.0"; });
  letting_go.join();
  EXPECT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(load_state(paths).eula_accepted_version, "1.0");

  auto again = lock_manager_record(paths, kRecordLockName);
  ASSERT_TRUE(again);
  auto refused = lock_manager_record(paths, kRecordLockName, 200ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kLockHeld);
  EXPECT_EQ(refused.error().message,
            "another Quorvel Plugin Manager window kept its record locked for too long");
}

}  // namespace
}  // namespace quorvel
