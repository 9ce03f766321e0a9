// The desktop's opener gets the environment the user started the program with: a variable the
// program set for its own window is left out, one the user set is passed on as it was.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeTools;
using testing::TempDir;

constexpr const char* kVariable = "GTK_OVERLAY_SCROLLING";

struct OpenerEnvironmentCase {
  const char* name;
  const char* user_value;   // nullptr: the user's environment has none
  const char* opener_sees;  // nullptr: the opener's environment has none
};

class OpenerEnvironment : public ::testing::TestWithParam<OpenerEnvironmentCase> {};

TEST_P(OpenerEnvironment, IsTheOneTheUserStartedTheProgramWith) {
  const OpenerEnvironmentCase& c = GetParam();
  TempDir dir;
  FakeTools fakes(dir.path(), {kOpenerProgram});
  if (c.user_value) {
    setenv(kVariable, c.user_value, 1);
  } else {
    unsetenv(kVariable);
  }
  set_own_environment_default(kVariable, "0");
  // The program itself runs with its own choice whatever the opener gets.
  ASSERT_NE(std::getenv(kVariable), nullptr);

  ASSERT_TRUE(open_target("https://quorvel.com"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto calls = fakes.calls_of(kOpenerProgram);
  while (calls.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = fakes.calls_of(kOpenerProgram);
  }
  ASSERT_EQ(calls.size(), 1u);
  const json& env = calls[0]["env"];
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env.value("PATH", ""), std::getenv("PATH"));  // the rest passes unchanged
  if (c.opener_sees) {
    ASSERT_TRUE(env.contains(kVariable)) << env.dump();
    EXPECT_EQ(env[kVariable], c.opener_sees);
  } else {
    EXPECT_FALSE(env.contains(kVariable)) << env[kVariable].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Opener, OpenerEnvironment,
                         ::testing::Values(OpenerEnvironmentCase{"UnsetAtStart", nullptr, nullptr},
                                           OpenerEnvironmentCase{"UserWantsOverlay", "1", "1"},
                                           OpenerEnvironmentCase{"UserWantsClassic", "0", "0"},
                                           OpenerEnvironmentCase{"UserSetEmpty", "", ""}),
                         [](const ::testing::TestParamInfo<OpenerEnvironmentCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quorvel
