/*
 * Tests the release calls against a fake backend. check_update and get_download send a JSON body
 * and read the answer into UpdateInfo or DownloadInfo. parse_update_info and parse_download_info
 * are tested directly on parsed JSON. The fake backend scripts one reply per function name and
 * records each request, so a test can compare the exact body text that was sent. The tables fix
 * which ill-typed members fall back to defaults, and when a download answer counts as having no
 * URL.
 */
#include "api/releases.h"

#include <gtest/gtest.h>

#include "support/fake_backend.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;

// The body's keys come out sorted (channel, current_version, platform, product), and platform is
// "mac" although no argument supplies it. The answer's unknown "extra" member is ignored.
TEST(CheckUpdate, SendsTheSortedBodyAndReadsTheAnswer) {
  FakeBackend backend;
  backend.function("check-update",
                   FakeReply::json(R"({"update_available":true,"latest_version":"1.3",
                                       "release_notes":"Fixes.","extra":[1]})"));
  auto info = check_update(backend.settings(), "quorvel", "stable", "1.2");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (UpdateInfo{true, "1.3", "Fixes."}));
  auto requests = backend.requests_of("check-update");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"channel":"stable","current_version":"1.2","platform":"mac","product":"quorvel"})");
}

// A member is taken only when its JSON type matches. In the first case the string "true" leaves
// update_available false, while "2.0" in the same answer is still kept. Answers that are not
// objects ("[]", a bare string) give an all-default UpdateInfo rather than an error.
TEST(CheckUpdate, ReadsMembersStrictly) {
  struct Case {
    std::string answer;
    UpdateInfo expected;
  };
  const std::vector<Case> cases = {
      {R"({"update_available":"true","latest_version":"2.0"})", {false, "2.0", {}}},
      {R"({"update_available":1})", {}},
      {R"({"update_available":null})", {}},
      {R"({"latest_version":2})", {}},
      {R"({"latest_version":""})", {false, "", {}}},
      {R"({"release_notes":["a"],"latest_version":null})", {}},
      {R"({"update_available":false,"latest_version":"2.0","release_notes":""})",
       {false, "2.0", ""}},
      {"[]", {}},
      {R"("update")", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_update_info(json::parse(c.answer)), c.expected) << c.answer;
  }
}

// A 429 reply carrying an "error" member becomes an error whose code is that member's text,
// unchanged.
TEST(CheckUpdate, PassesTheCallsErrorOnUnchanged) {
  FakeBackend backend;
  backend.function("check-update", FakeReply::json(R"({"error":"rate_limited"})", 429));
  auto info = check_update(backend.settings(), "quorvel", "stable", "1.2");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, "rate_limited");
}

// Omitting the version leaves the key out of the body, but an empty string is still sent as
// "version":"".
TEST(GetDownload, SendsVersionOnlyWhenGiven) {
  FakeBackend backend;
  backend.function("get-download", FakeReply::json(R"({"download_url":"https://d/x.zip"})"));
  ASSERT_TRUE(get_download(backend.settings(), "quorvel-pro"));
  ASSERT_TRUE(get_download(backend.settings(), "quorvel-pro", ""));
  ASSERT_TRUE(get_download(backend.settings(), "quorvel-pro", "2.0"));
  auto requests = backend.requests_of("get-download");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"platform":"mac","product":"quorvel-pro"})");
  EXPECT_EQ(requests[1].body, R"({"platform":"mac","product":"quorvel-pro","version":""})");
  EXPECT_EQ(requests[2].body, R"({"platform":"mac","product":"quorvel-pro","version":"2.0"})");
}

// Part members may come in any order in the JSON. Each part compares as {index, name, url, size,
// sha256}.
TEST(GetDownload, ReadsAWholeAnswer) {
  FakeBackend backend;
  backend.function("get-download", FakeReply::json(R"({
      "download_url":"https://d/rt.tar.gz","version":"1.4.2","sha256":"AB12","file_size":300,
      "parts":[{"sha256":"c1","size":100,"url":"https://d/p1","name":"rt.part1","index":1},
               {"index":2,"name":"rt.part2","url":"https://d/p2","size":200,"sha256":"c2"}]})"));
  auto info = get_download(backend.settings(), "quorvel-runtime-intel", "1.4.2");
  ASSERT_TRUE(info) << info.error().message;
  DownloadInfo expected{
      "https://d/rt.tar.gz",
      "1.4.2",
      "AB12",
      300,
      {{1, "rt.part1", "https://d/p1", 100, "c1"}, {2, "rt.part2", "https://d/p2", 200, "c2"}}};
  EXPECT_EQ(*info, expected);
}

TEST(ParseDownloadInfo, FallsBackToDefaults) {
  struct Case {
    std::string answer;
    DownloadInfo expected;
  };
  // A part that is not an object still yields one all-default part. Index -1 and float sizes
  // (1048576.0, 1e6) read as 0, and index 4294967297 comes out as 1. A file_size of 0 is kept,
  // while -5 or 1.5 leave it unset. A parts object instead of an array gives no parts. A present
  // but empty download_url is accepted.
  const std::vector<Case> cases = {
      {R"({"download_url":""})", {}},
      {R"({"parts":[7]})", {"", "", "", {}, {{0, "", "", 0, ""}}}},
      {R"({"parts":[{"index":-1,"size":1048576.0,"name":3,"url":null}]})",
       {"", "", "", {}, {{0, "", "", 0, ""}}}},
      {R"({"parts":[{"index":4294967297,"size":1e6}]})", {"", "", "", {}, {{1, "", "", 0, ""}}}},
      {R"({"download_url":"u","file_size":0})", {"u", "", "", 0, {}}},
      {R"({"download_url":"u","file_size":-5,"version":1,"sha256":null})", {"u", "", "", {}, {}}},
      {R"({"download_url":"u","file_size":1.5,"parts":{"index":1}})", {"u", "", "", {}, {}}},
  };
  for (const auto& c : cases) {
    auto info = parse_download_info(json::parse(c.answer));
    ASSERT_TRUE(info) << c.answer;
    EXPECT_EQ(*info, c.expected) << c.answer;
  }
}

// An empty parts array, a non-string download_url and answers that are not objects all count as
// having no address, and each gives the same bad_response error.
TEST(ParseDownloadInfo, NeedsAnAddressOrParts) {
  for (const char* answer : {R"({"parts":[]})", "{}", R"({"download_url":5})", "[]", "null"}) {
    auto info = parse_download_info(json::parse(answer));
    ASSERT_FALSE(info) << answer;
    EXPECT_EQ(info.error(), api_error("bad_response", "Missing download URL.")) << answer;
  }
}

}  // namespace
}  // namespace quorvel
