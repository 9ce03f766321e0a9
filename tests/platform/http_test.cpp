#include "platform/http.h"

#include <gtest/gtest.h>

#include "support/fake_backend.h"

namespace quorvel {
namespace {

using testing::FakeBackend;
using testing::FakeReply;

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
  EXPECT_EQ(backend.requests()[0].header("Accept-Encoding"), "<absent>");
  EXPECT_EQ(backend.requests()[0].header("User-Agent"), "QuorvelManager/0.1.24");
}

}  // namespace
}  // namespace quorvel
