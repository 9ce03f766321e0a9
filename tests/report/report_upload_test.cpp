#include "report/report_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/text.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::RawServer;
using testing::TempDir;

// Draws 0, 1, 2, ... so the boundary is known.
RandomBytes counting_random() {
  return [next = 0](unsigned char* out, size_t count) mutable {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(next++);
  };
}

BuiltReport small_report(bool diagnostics) {
  BuiltReport report;
  report.fields = {{"message", "It froze.\nTwice"}, {"email", ""}, {"source", "manager"}};
  if (diagnostics) report.fields.emplace_back("os", "macOS 14.5 (23F79)");
  report.zip = std::string("PK\x03\x04\0zip\r\n", 10);
  return report;
}

TEST(ReportUpload, BodyAndHeadersByteForByte) {
  const std::string answer = R"({"ok":true,"code":"QV-7KQ2"})";
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
  HttpSettings settings = testing::test_http_settings(server.origin() + "/functions/v1");
  for (bool diagnostics : {false, true}) {
    auto code = upload_report(settings, small_report(diagnostics), diagnostics, counting_random());
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, "QV-7KQ2");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string b = "----QuorvelReport000102030405060708090a0b";
  std::string texts =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nIt froze.\nTwice\r\n" + "--" +
      b + "\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nmanager\r\n";
  std::string bodies[2] = {
      texts + "--" + b + "--\r\n",
      texts + "--" + b +
          "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nmacOS 14.5 (23F79)\r\n" + "--" +
          b +
          "\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"quorvel-report.zip\"\r\n"
          "Content-Type: application/zip\r\n\r\n" +
          std::string("PK\x03\x04\0zip\r\n", 10) + "\r\n--" + b + "--\r\n"};
  for (int i = 0; i < 2; ++i) {
    size_t end = requests[i].find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = requests[i].substr(0, end + 2);
    EXPECT_EQ(requests[i].substr(end + 4), bodies[i]);
    EXPECT_TRUE(starts_with(head, "POST /functions/v1/report-problem HTTP/1.1\r\n")) << head;
    for (const std::string& line :
         {"apikey: " + settings.api_key, "Authorization: Bearer " + settings.api_key,
          "Content-Type: multipart/form-data; boundary=" + b, "User-Agent: " + settings.user_agent,
          "Content-Length: " + std::to_string(bodies[i].size())}) {
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << head;
    }
  }
}

TEST(ReportUpload, EveryUploadDrawsAFreshBoundary) {
  RandomBytes random = system_random_bytes();
  std::string a = make_boundary(random), b = make_boundary(random);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 17u + 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 17), std::string::npos);
}

TEST(ReportUpload, AnswersAndTheirKinds) {
  struct Case {
    int status;
    std::string body;
    std::string kind;  // empty: success
    std::string message;
  } cases[] = {
      {200, R"({"ok":true,"code":"QV-ABCD"})", "", "QV-ABCD"},
      {201, R"({"ok":true,"code":""})", "", ""},
      {200, R"({"ok":true,"code":42})", "server",
       "The report went through but no reference number came back."},
      {200, R"({"ok":"true","code":"X"})", "server",
       "The Quorvel server couldn't take the report (HTTP 200)."},
      {200, R"({"ok":false})", "server", "The Quorvel server couldn't take the report (HTTP 200)."},
      {404, R"({"ok":true,"code":"X"})", "not_found",
       "The Quorvel report service isn't switched on yet."},
      {429, "", "rate_limited",
       "A few reports were sent in a short time. Please wait a little and try again."},
      {413, R"({"error":"big"})", "too_big", "The report was too large to send."},
      {500, R"({"error":"db down"})", "server",
       "The Quorvel server couldn't take the report (db down)."},
      {500, R"({"error":")" + std::string(5000, 'd') + "\"}", "server",
       "The Quorvel server couldn't take the report (" + std::string(199, 'd') + "\u2026)."},
      {500, R"({"error":""})", "server", "The Quorvel server couldn't take the report (HTTP 500)."},
      {500, R"({"error":7})", "server", "The Quorvel server couldn't take the report (HTTP 500)."},
      {502, "<html>bad gateway</html>", "server",
       "The Quorvel server couldn't take the report (HTTP 502)."},
      {400, R"(["error"])", "server", "The Quorvel server couldn't take the report (HTTP 400)."},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.function("report-problem", FakeReply::with(c.status, c.body, "application/json"));
    auto code = upload_report(backend.settings(), small_report(false), false, counting_random());
    if (c.kind.empty()) {
      ASSERT_TRUE(code) << c.body;
      EXPECT_EQ(*code, c.message);
    } else {
      ASSERT_FALSE(code) << c.status << " " << c.body;
      EXPECT_EQ(code.error(), (Error{c.kind, c.message})) << c.status << " " << c.body;
    }
  }
}

TEST(ReportUpload, RefusedPortAndStallAreOffline) {
  const Error offline{"offline", "Couldn't reach Quorvel. Check your internet connection."};
  HttpSettings refused = testing::test_http_settings("http://127.0.0.1:9/functions/v1");
  auto code = upload_report(refused, small_report(false), false, counting_random());
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), offline);

  FakeBackend backend;
  backend.function("report-problem", FakeReply::misbehaving(FakeReply::Kind::Stall));
  auto started = std::chrono::steady_clock::now();
  code = upload_report(backend.settings(), small_report(false), false, counting_random(), 1s);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), offline);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Failures on the wire, with the limits shrunk: the whole exchange may take 3 s, while the
// settings' stall limit (300 ms) would end a wait for the answer much sooner.
constexpr auto kWholeLimit = 3000ms;
constexpr auto kStallLimit = 300ms;
// An early end takes moments; one that waited for the whole limit shows as three times this.
constexpr auto kEarly = kWholeLimit / 3;

// When a case's upload answers, measured from its start.
enum class Ends {
  Early,       // with the connection, long before the whole limit
  WithAnswer,  // when the slow answer arrives, past the stall limit but within the whole one
  AtTheLimit,  // when the whole limit runs out, not at the stall limit
};

struct WireCase {
  std::string name;
  std::function<std::unique_ptr<RawServer>()> server;
  Error expected;  // empty code: success, with the reference as message
  Ends ends;
};

const std::vector<WireCase>& wire_cases() {
  const Error offline{"offline", "Couldn't reach Quorvel. Check your internet connection."};
  const std::string answer = R"({"ok":true,"code":"QV-SLOW1"})";
  static const std::vector<WireCase> cases = {
      {"reset before any answer",
       [] { return std::make_unique<RawServer>(RawServer::nothing(), RawServer::Ending::Reset); },
       offline, Ends::Early},
      {"close without a reply", [] { return std::make_unique<RawServer>(RawServer::nothing()); },
       offline, Ends::Early},
      {"404 with its body cut short",
       [] { return std::make_unique<RawServer>(RawServer::head_then_cut(60, R"({"ok":fa)", 404)); },
       {"not_found", "The Quorvel report service isn't switched on yet."},
       Ends::Early},
      {"429 with its body cut short",
       [] { return std::make_unique<RawServer>(RawServer::head_then_cut(60, R"({"err)", 429)); },
       {"rate_limited",
        "A few reports were sent in a short time. Please wait a little and try again."},
       Ends::Early},
      {"answer after 1500 ms",
       [answer] {
         return std::make_unique<RawServer>(RawServer::after(
             1500ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(answer.size()) + "\r\n\r\n" + answer));
       },
       {"", "QV-SLOW1"},
       Ends::WithAnswer},
      {"no answer within the whole limit",
       [] { return std::make_unique<RawServer>(RawServer::silent()); }, offline, Ends::AtTheLimit},
  };
  return cases;
}

class UploadOnTheWire : public ::testing::TestWithParam<size_t> {};

TEST_P(UploadOnTheWire, FailuresBeforeAndAfterTheStatus) {
  const WireCase& c = wire_cases()[GetParam()];
  auto server = c.server();
  HttpSettings settings = testing::test_http_settings(server->origin() + "/functions/v1");
  settings.stall_timeout = kStallLimit;
  settings.speed_window = kStallLimit;
  auto started = std::chrono::steady_clock::now();
  auto code = upload_report(settings, small_report(false), false, counting_random(), kWholeLimit);
  auto took = std::chrono::steady_clock::now() - started;
  if (c.expected.code.empty()) {
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, c.expected.message);
  } else {
    ASSERT_FALSE(code) << *code;
    EXPECT_EQ(code.error().code, c.expected.code);
    EXPECT_EQ(code.error().message, c.expected.message);
  }
  EXPECT_EQ(server->connections(), 1);
  // The bounds are loose on the side a busy machine can stretch, and far from the other limit on
  // the side that shows which limit ended the wait.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  switch (c.ends) {
    case Ends::Early:
      EXPECT_LT(took, kEarly) << ms << " ms";
      break;
    case Ends::WithAnswer:
      EXPECT_GE(took, 1500ms) << ms << " ms";
      EXPECT_LT(took, kWholeLimit) << ms << " ms";
      break;
    case Ends::AtTheLimit:
      EXPECT_GE(took, kWholeLimit - kStallLimit) << ms << " ms";
      EXPECT_LT(took, 3 * kWholeLimit) << ms << " ms";
      break;
  }
}

QUORVEL_CASE_TABLE(UploadOnTheWire, wire_cases);

TEST(ReportSave, NamesFromTheClockAndTheNumberedFallbacks) {
  TempDir dir;
  const int64_t t = 1'714'567'890;  // 2024-05-01 12:51:30 UTC
  EXPECT_EQ(report_file_stem(t), "Quorvel-report-20240501-125130");
  auto first = save_report_zip(dir.path(), t, "zip one");
  auto second = save_report_zip(dir.path(), t, "zip two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "Quorvel-report-20240501-125130.zip");
  EXPECT_EQ(second->filename(), "Quorvel-report-20240501-125130-1.zip");
  EXPECT_EQ(testing::read_text(*second), "zip two");

  for (int n = 2; n <= 99; ++n) {
    testing::write_text(dir / ("Quorvel-report-20240501-125130-" + std::to_string(n) + ".zip"), "");
  }
  auto none = save_report_zip(dir.path(), t, "zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Couldn't pick a file name on the Desktop.");
  EXPECT_EQ(testing::read_text(*first), "zip one");
}

TEST(ReportSave, MissingFolderAndLinkedName) {
  TempDir dir;
  auto missing = save_report_zip(dir / "Desktop", 0, "zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Couldn't save to the Desktop: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "Desktop"));

  // A link already in the first name's place counts as taken; its target is left alone.
  fs::create_symlink(dir / "elsewhere", dir / "Quorvel-report-19700101-000000.zip");
  auto saved = save_report_zip(dir.path(), 0, "zip");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename(), "Quorvel-report-19700101-000000-1.zip");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A save that a full disk cuts short takes its own file away again, since a user could send a
// partial report on as a whole one; the report already saved under the first name and the
// Desktop's other files stay.
TEST(ReportSave, AWriteCutShortLeavesNoReportBehind) {
  TempDir dir;
  testing::write_text(dir / "Quorvel-report-19700101-000000.zip", "earlier report");
  testing::write_text(dir / "notes.txt", "mine");
  auto status = testing::run_in_child(
      [&] {
        testing::limit_file_size(16);
        auto saved = save_report_zip(dir.path(), 0, std::string(64, 'z'));
        if (saved) return 2;
        return saved.error().message == "Couldn't write the file: File too large" ? 0 : 3;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::tree_of(dir.path()),
            (std::map<std::string, std::string>{
                {"Quorvel-report-19700101-000000.zip", "earlier report"}, {"notes.txt", "mine"}}));
}

}  // namespace
}  // namespace quorvel
