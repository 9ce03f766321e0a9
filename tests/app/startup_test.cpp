#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iterator>

#include "install/ofx_cache.h"
#include "install/plugin_install.h"
#include "platform/marked_folders.h"
#include "runtime/runtime_dir.h"
#include "support/child_deadline.h"
#include "support/runtime_packs.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(StartCore, LoadsTheStateWritesTheMarkerAndCreatesNoStateFile) {
  TempDir dir;
  auto paths = dir.paths();
  auto core = start_core([&](Services& services) {
    services.paths = paths;
    services.clock = fixed_clock(1700000042);
  });
  EXPECT_EQ(*core->manager.lock(paths), AppState{});
  EXPECT_FALSE(std::filesystem::exists(state_path(paths)));
  EXPECT_EQ(testing::read_text(*paths.app_support() / "Quorvel/manager.json"),
            R"({"ombrine_check":true,"schema":1,"version":"0.1.24","written_at":1700000042})");
  // Handed down to the units that name this program in what they write (runtime.json).
  EXPECT_EQ(core->services.app_version, "0.1.24");
}

TEST(StartCore, PutsTheSavedStateUnderTheLock) {
  TempDir dir;
  auto paths = dir.paths();
  AppState saved{std::nullopt, "2.0.0", "1.0", 99};
  ASSERT_TRUE(save_state(paths, saved));
  auto core = start_core([&](Services& services) { services.paths = paths; });
  EXPECT_EQ(*core->manager.lock(paths), saved);
  EXPECT_EQ(&core->context().manager, &core->manager);
}

// Start-up sweeps what a killed plug-in install left, beside the window's start, and only that.
TEST(StartCore, SweepsWhatAKilledPluginInstallLeft) {
  TempDir dir;
  auto paths = dir.paths();
  fs::path work = temp_work_dir(paths);
  fs::create_directories(work);
  fs::create_directories(ofx_plugins_dir(paths));
  auto left = testing::run_in_child(
      [&] {
        auto unpacked = make_marked_folder(work, "extracted-");
        auto staging =
            make_marked_folder(ofx_plugins_dir(paths), ".QuorvelPro.ofx.bundle.incoming-");
        if (!unpacked || !staging) return 1;
        testing::write_text(unpacked->path() / "release" / "file", "x");
        testing::write_text(staging->path() / "Contents" / "file", "x");
        ::_exit(0);  // as a kill would, before any clean-up
      },
      std::chrono::seconds(20));
  ASSERT_EQ(left, 0);
  ASSERT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2);
  testing::write_text(work / "extracted-NoMark" / "user.txt", "mine");

  auto core = start_core([&](Services& services) { services.paths = paths; });
  core.reset();  // the sweep is done once the core is gone

  EXPECT_EQ(testing::read_text(work / "extracted-NoMark" / "user.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(ofx_plugins_dir(paths)));
}

// Start-up puts back a runtime that a swap killed between its two moves left set aside, before the
// page reads the runtime, and finishes a removal that a kill stopped midway.
TEST(StartCore, PutsRightWhatAKilledRuntimeInstallLeft) {
  TempDir dir;
  auto paths = dir.paths();
  fs::path base = *runtime_dir(paths);
  testing::leave_killed_installs(base);
  ASSERT_EQ(installed_runtime_version(paths), std::nullopt);

  auto core = start_core([&](Services& services) { services.paths = paths; });
  EXPECT_EQ(installed_runtime_version(paths), "1.3.0");
  EXPECT_FALSE(fs::exists(base / ".old-1.3.0-1800000000"));
  core.reset();  // the removal is finished beside the window's start
  EXPECT_FALSE(fs::exists(base / ".quorvel-removing-Ab12Cd"));
}

TEST(BuiltInHttpSettings, TheCompiledInBackend) {
  auto http = built_in_http_settings();
  EXPECT_EQ(http.functions_base_url, QUORVEL_CONFIGURED_FUNCTIONS_BASE_URL);
  EXPECT_EQ(http.api_key, QUORVEL_CONFIGURED_BACKEND_API_KEY);
  EXPECT_FALSE(http.api_key.empty());
  EXPECT_EQ(http.user_agent, "QuorvelManager/0.1.24");
}

}  // namespace
}  // namespace quorvel
