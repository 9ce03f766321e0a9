#include "app/state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

TEST(LoadState, ReadsTheFourFieldsAndIgnoresOtherKeys) {
  auto state = parse_state(R"({"installed_pro_version":"2.1.0","extra":{"a":[1,2]},
    "eula_accepted_version":"1.0","eula_accepted_at":1700000000,"installed_plugin_version":null})");
  EXPECT_EQ(state.installed_pro_version, "2.1.0");
  EXPECT_EQ(state.eula_accepted_version, "1.0");
  EXPECT_EQ(state.eula_accepted_at, 1700000000);
  EXPECT_FALSE(state.installed_plugin_version);
}

TEST(LoadState, AnythingButTheStoredFormReadsAsEmpty) {
  const char* cases[] = {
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
  };
  for (const char* bytes : cases) {
    EXPECT_EQ(parse_state(bytes), AppState{}) << bytes;
  }
}

TEST(LoadState, AcceptsTheLargestSeconds) {
  EXPECT_EQ(parse_state(R"({"eula_accepted_at":-9223372036854775808})").eula_accepted_at,
            INT64_MIN);
  EXPECT_EQ(parse_state("\r\n {\"eula_accepted_at\":9223372036854775807} \n").eula_accepted_at,
            INT64_MAX);
}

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

}  // namespace
}  // namespace quorvel
