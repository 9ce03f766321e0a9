/*
 * Checks two parts of the page bridge: is_page_address, which accepts a URI only when it continues
 * the configured page origin with "/", and parse_page_call, which turns one JSON message into a
 * call with page, integer id, command and args. Both tests are table-driven, and each case prints
 * its input when it fails. Every listed address is compared with its expected verdict, and every
 * malformed message must give an empty result.
 */
#include "shell/page_calls.h"

#include <gtest/gtest.h>

#include "app/config.h"

namespace quorvel::shell {
namespace {

TEST(PageAddress, OnlyAddressesBelowThePageOrigin) {
  const std::string origin = config::kPageOrigin;
  struct Case {
    std::string uri;
    bool page;
  };
  // The origin alone is refused, and so is the origin followed by anything but "/", such as a
  // longer host name, a user-info "@" or a port. Addresses of any other scheme or form are refused
  // too.
  const Case cases[] = {
      {origin + "/index.html", true},
      {origin + "/index.html?phase=2#top", true},
      {origin + "/", true},
      {origin, false},
      {origin + ".evil.example/index.html", false},
      {origin + "@evil.example/index.html", false},
      {origin + ":80/index.html", false},
      {"QUORVEL-APP://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///tmp/x.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_address(c.uri, origin), c.page) << c.uri;
}

TEST(PageCall, ReadsAWellFormedCall) {
  auto call = parse_page_call(
      R"({"page":"k3j9a0","id":7,"command":"cmd_report_preview","args":{"includeDiagnostics":true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->page, "k3j9a0");
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->command, "cmd_report_preview");
  EXPECT_EQ(call->args, nlohmann::json({{"includeDiagnostics", true}}));

  // Without an "args" key the call still parses, and args becomes an empty JSON object rather than
  // null.
  auto bare = parse_page_call(R"({"page":"a","id":1,"command":"cmd_status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(PageCall, RefusesWhatTheBridgeScriptNeverSends) {
  // Each message is refused for one reason: it is not a JSON object, it lacks page or id, it has
  // the wrong type (id as a string or a fraction, command as a number), or its page is empty or
  // carries quote and script characters.
  for (const char* message : {
           "",
           "null",
           "[]",
           "not json",
           R"({"id":1,"command":"cmd_status"})",
           R"({"page":"a","command":"cmd_status"})",
           R"({"page":"a","id":"1","command":"cmd_status"})",
           R"({"page":"a","id":1.5,"command":"cmd_status"})",
           R"({"page":"a","id":1,"command":7})",
           R"({"page":"\");alert(1);//","id":1,"command":"cmd_status"})",
           R"({"page":"","id":1,"command":"cmd_status"})",
       }) {
    EXPECT_FALSE(parse_page_call(message)) << message;
  }
}

}  // namespace
}  // namespace quorvel::shell
