#include "app/link_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "app/bundle_repair.h"
#include "app/legal_commands.h"
#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/opener.h"
#include "support/fake_tools.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeTools;
using testing::TempDir;

class LinkCommands : public testing::CommandFixture {
 protected:
  Answer open(const std::string& url) { return cmd_open_external(context, {{"url", url}}); }
};

// The opener is started and let go, so its record may arrive a moment after the answer.
std::vector<json> wait_for_calls(const FakeTools& fakes, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto calls = fakes.calls_of(kOpenerProgram);
  while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = fakes.calls_of(kOpenerProgram);
  }
  return calls;
}

TEST_F(LinkCommands, WebAddressesReachTheOpenerAsOneUninterpretedArgument) {
  FakeTools fakes(dir.path(), {kOpenerProgram});
  auto pwned = (dir / "pwned").string();
  std::vector<std::string> urls = {
      "https://quorvel.com/legal/eula",
      "http://",
      "https://x.example/;$(touch " + pwned + ")",
      "http://x.example/`touch " + pwned + "` && touch " + pwned + " 'q' \"d\"",
      "https://x.example/ spaces\nand a line break",
  };
  for (const auto& url : urls) {
    Answer answer = open(url);
    EXPECT_TRUE(answer.ok) << url;
    EXPECT_EQ(answer.json, "null") << url;
  }
  auto calls = wait_for_calls(fakes, urls.size());
  ASSERT_EQ(calls.size(), urls.size());
  std::multiset<std::string> seen;  // started side by side, they may log in any order
  for (const auto& call : calls) {
    ASSERT_EQ(call["args"].size(), 1u) << call.dump();
    seen.insert(call["args"][0].get<std::string>());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(urls.begin(), urls.end()));
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(LinkCommands, AnythingElseIsRefusedAndNothingStarts) {
  FakeTools fakes(dir.path(), {kOpenerProgram});
  const char* refused[] = {
      "HTTPS://quorvel.com",     "Http://quorvel.com", " https://quorvel.com",
      "mailto:help@quorvel.com", "file:///etc/passwd", "ftp://quorvel.com/x",
      "javascript:alert(1)",     "https:/quorvel.com", "",
  };
  for (auto url : refused) {
    Answer answer = open(url);
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.json, json("Refusing to open a non-web link.").dump()) << url;
  }
  // One accepted call afterwards shows the opener is there and ran just once.
  ASSERT_TRUE(open("https://quorvel.com").ok);
  ASSERT_EQ(wait_for_calls(fakes, 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fakes.calls_of(kOpenerProgram).size(), 1u);
}

TEST_F(LinkCommands, AMissingOpenerGivesTheStartFailure) {
  FakeTools fakes(dir.path(), {kOpenerProgram});
  fakes.remove(kOpenerProgram);
  setenv("PATH", fakes.bin().c_str(), 1);
  Answer answer = open("https://quorvel.com");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json(system_error_text(ENOENT)).dump());
}

TEST(LaunchFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    bool report;
  } cases[] = {
      {{}, false},
      {{"/Applications/Quorvel Plugin Manager"}, false},
      {{"--report"}, false},
      {{"quorvel://report"}, false},
      {{"app", "--report"}, true},
      {{"app", "--REPORT"}, true},
      {{"app", "--Report"}, true},
      {{"app", "-report"}, false},
      {{"app", "--report=1"}, false},
      {{"app", "--reports"}, false},
      {{"app", " --report"}, false},
      {{"app", "quorvel://report"}, true},
      {{"app", "QuorVel://Report/new?from=plugin"}, true},
      {{"app", "quorvel://reporting"}, true},
      {{"app", "quorvel://repor"}, false},
      {{"app", "other://report"}, false},
      {{"app", "-psn_0_1234", "\xFF\xFE", "--report"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_flags(c.args).report, c.report)
        << json(c.args).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  EXPECT_EQ(serialize_launch_flags({true}), R"({"report":true})");
  EXPECT_EQ(serialize_launch_flags({false}), R"({"report":false})");
}

TEST_F(LinkCommands, LaunchFlagsComeFromTheArgumentsCopiedAtStart) {
  services.launch_args = {"/usr/bin/quorvel-plugin-manager", "--REPORT"};
  EXPECT_EQ(cmd_launch_flags(context, json::object()).json, R"({"report":true})");
}

TEST_F(LinkCommands, RepairBundleClearsTheCacheOnceAndWaitsWhileResolveRuns) {
  FakeTools fakes(dir.path(), {"pgrep"});
  auto cache = *services.paths.app_support() / "Blackmagic Design" / "DaVinci Resolve" /
               "OFXPluginCacheV2.xml";
  std::string text =
      "<cache>\n<bundle>QuorvelPro.ofx.bundle</bundle>\n<bundle>Other</bundle>\n</cache>\n";
  testing::write_text(cache, text);
  fakes.set_stdout("pgrep", "512\n");
  EXPECT_EQ(cmd_repair_bundle(context, json::object()).json, "false");
  EXPECT_EQ(testing::read_text(cache), text);
  EXPECT_FALSE(fs::exists(*repair_marker_path(services.paths)));

  fakes.set_stdout("pgrep", "");
  EXPECT_EQ(cmd_repair_bundle(context, json::object()).json, "true");
  EXPECT_EQ(testing::read_text(cache), "<cache>\n<bundle>Other</bundle>\n</cache>\n");
  EXPECT_EQ(testing::read_text(*repair_marker_path(services.paths)), "1");
  EXPECT_EQ(cmd_repair_bundle(context, json::object()).json, "false");
}

TEST(CommandTable, TheFiveCommandsAreWired) {
  struct Case {
    const char* name;
    CommandBody body;
  } cases[] = {
      {"cmd_legal", cmd_legal},
      {"cmd_accept_eula", cmd_accept_eula},
      {"cmd_open_external", cmd_open_external},
      {"cmd_launch_flags", cmd_launch_flags},
      {"cmd_repair_bundle", cmd_repair_bundle},
  };
  for (const auto& c : cases) {
    auto spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->body, c.body) << c.name;
    EXPECT_EQ(spec->kind, CommandKind::Short) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
