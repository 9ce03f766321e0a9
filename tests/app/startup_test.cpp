#include "app/startup.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

TEST(StartCore, LoadsTheStateWritesTheMarkerAndCreatesNoStateFile) {
  TempDir dir;
  auto paths = dir.paths();
  auto core = start_core([&](Services& services) {
    services.paths = paths;
    services.clock = fixed_clock(1700000042);
  });
  EXPECT_EQ(*core->manager.lock(), AppState{});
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
  EXPECT_EQ(*core->manager.lock(), saved);
  EXPECT_EQ(&core->context().manager, &core->manager);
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
