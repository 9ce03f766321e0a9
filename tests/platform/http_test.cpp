/*
 * Exercises HttpClient against a FakeBackend that serves files and redirects, and against a
 * RawServer that writes raw bytes at a set pace. The first cases check that a body sink receives
 * ranged data and can abort, that a redirect is followed to its final answer, and which headers
 * the request carries. The slow-server cases run each table entry through stream() with shrunk
 * stall and speed limits, expecting either a timeout whose message starts with a given text or the
 * whole body.
 */
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "support/case_table.h"
#include "support/fake_backend.h"
#include "support/raw_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::RawServer;

// With a sink the body goes only to the callback, so response->body stays empty; bytes=4- of the
// ten-byte file yields 206, "456789" and the range 4-9/10.
TEST(HttpClient, StreamsARangeOfAFileToTheSink) {
  FakeBackend backend;
  backend.serve_file("/files/blob", "0123456789");
  HttpRequest request;
  request.url = backend.url("/files/blob");
  request.headers = {{"Range", "bytes=4-"}};
  std::string received;
  long seen_status = 0;
  auto response =
      HttpClient(backend.settings()).send(request, [&](long status, std::string_view chunk) {
        seen_status = status;
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(seen_status, 206);
  EXPECT_EQ(received, "456789");
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->header("content-range"), "bytes 4-9/10");
}

TEST(HttpClient, ASinkThatStopsEndsTheTransfer) {
  FakeBackend backend;
  // A 1 MiB body leaves more to send after the first chunk, which the sink refuses by returning
  // false.
  backend.serve_file("/files/blob", std::string(1 << 20, 'x'));
  HttpRequest request;
  request.url = backend.url("/files/blob");
  auto response =
      HttpClient(backend.settings()).send(request, [](long, std::string_view) { return false; });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, http_error::kAborted);
}

TEST(HttpClient, TheFinalAnswerOfARedirectIsKept) {
  FakeBackend backend;
  // The client follows the redirect itself: two requests reach the backend, and the headers kept
  // are those of /new, which carry no Location.
  backend.on("/old", FakeReply::redirect(backend.url("/new")));
  backend.serve_file("/new", "moved here");
  HttpRequest request;
  request.url = backend.url("/old");
  auto response = HttpClient(backend.settings()).send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "moved here");
  EXPECT_EQ(response->header("Location"), std::nullopt);
  EXPECT_EQ(backend.requests().size(), 2u);
}

TEST(HttpClient, NoContentDecodingIsAsked) {
  FakeBackend backend;
  backend.serve_file("/f", "x");
  HttpRequest request;
  request.url = backend.url("/f");
  ASSERT_TRUE(HttpClient(backend.settings()).send(request));
  // The fake backend reports "<absent>" for a header the request lacks, so this checks that the
  // client sends no Accept-Encoding.
  EXPECT_EQ(backend.requests()[0].header("Accept-Encoding"), "<absent>");
  EXPECT_EQ(backend.requests()[0].header("User-Agent"), "QuorvelManager/0.1.24");
}

// The limits of a transfer, shrunk: 1 s without a byte, or under 1 KiB/s over 2 s (fewer than
// 2048 bytes in a window), ends it. The servers below send every 100 ms, so a busy machine that
// holds one back for a while does not reach a limit that the case does not mean to reach.
HttpSettings slow_server_settings(const std::string& origin) {
  HttpSettings settings = testing::test_http_settings(origin + "/functions/v1");
  settings.stall_timeout = 1s;
  settings.min_bytes_per_second = 1024;
  settings.speed_window = 2s;
  return settings;
}

// Builds a 200 head with `lines` filler headers of 14 bytes each, then Content-Length;
// padded_head(3, 0) is a 17-byte status line, 42 pad bytes and 21 closing bytes, 80 in all, so
// sent one byte per 100 ms its first line alone takes 1.7 s.
std::string padded_head(size_t lines, size_t body_length) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < lines; ++i) head += "X-Pad-" + std::to_string(100 + i) + ": x\r\n";
  return head + "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

// One table row: the server to start, and either the expected error text or, when that is empty,
// the body length that must arrive.
struct SlowServerCase {
  std::string name;
  std::function<RawServer::Stream()> server;
  std::string error_start;  // empty: the whole answer arrives
  size_t body_length = 0;
};

const std::vector<SlowServerCase>& slow_server_cases() {
  // A function-local static builds the table once; the test picks its entry by GetParam().
  static const std::vector<SlowServerCase> cases = {
      {"no head at all", [] { return RawServer::silent(); },
       "Operation timed out: no data for 1000 milliseconds"},
      // Each byte within the stall limit, but the head's first line takes 1.7 s to complete.
      {"head one byte at a time", [] { return RawServer::trickle(padded_head(3, 0), 1, 100ms); },
       "Operation timed out: no data for 1000 milliseconds"},
      // Each line within the stall limit; 130 bytes a second is under the floor.
      {"head lines under the floor",
       [] { return RawServer::trickle(padded_head(40, 0), 13, 100ms); },
       "Operation too slow: fewer than 2048 bytes in 2000 milliseconds"},
      {"body under the floor",
       [] { return RawServer::trickle(std::string(400, 'b'), 10, 100ms, RawServer::head_of(400)); },
       "Operation too slow: fewer than 2048 bytes in 2000 milliseconds"},
      // Four times the floor for more than three windows.
      {"slow but steady body",
       [] {
         // 400 bytes every 100 ms is 4000 bytes a second, about 8000 per 2 s window against the
         // 2048 floor, and 26000 bytes take 6.5 s.
         return RawServer::trickle(std::string(26000, 's'), 400, 100ms, RawServer::head_of(26000));
       },
       "", 26000},
  };
  return cases;
}

class SlowServer : public ::testing::TestWithParam<size_t> {};

TEST_P(SlowServer, EndsWithinTheStallLimitOrTheSpeedFloor) {
  const SlowServerCase& c = slow_server_cases()[GetParam()];
  // Each run starts a fresh stream from the case's factory.
  RawServer server(c.server());
  HttpRequest request;
  request.url = server.origin() + "/files/part-001";
  request.total_timeout = 20s;  // only so that a regression cannot hang the suite
  long head_status = 0;
  std::string body;
  auto started = std::chrono::steady_clock::now();
  auto response = HttpClient(slow_server_settings(server.origin()))
                      .stream(
                          request,
                          [&](const HttpResponse& head) {
                            head_status = head.status;
                            return true;
                          },
                          [&](long, std::string_view chunk) {
                            body.append(chunk);
                            return true;
                          });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The duration is printed for inspection and is not asserted.
  std::cout << c.name << ": ended after " << elapsed.count() << " ms\n";
  if (c.error_start.empty()) {
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(body.size(), c.body_length);
    return;
  }
  // The streamed text is built only when the assertion fails, that is when response holds a value,
  // so dereferencing it there is valid.
  ASSERT_FALSE(response) << "status " << response->status << ", " << body.size() << " bytes";
  // Both the stall limit and the speed floor report kTimeout; only the message prefix tells them
  // apart.
  EXPECT_EQ(response.error().code, http_error::kTimeout);
  EXPECT_THAT(response.error().message, ::testing::StartsWith(c.error_start));
}

QUORVEL_CASE_TABLE(SlowServer, slow_server_cases);

}  // namespace
}  // namespace quorvel
