/*
 * Exercises call_function and its helpers against two kinds of loopback server: FakeBackend, which
 * serves canned replies per function name and records the requests, and RawServer, which writes
 * whatever bytes a case gives it. Table-driven tests pass a status, body and content type through
 * the client and check either the parsed JSON value or the error's code and message. Other tests
 * look at the recorded request, redirects, the allowed protocols, network and stall failures, and
 * hostile servers whose answers never end. Each test builds its own servers, so no state carries
 * from one test to the next.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_backend.h"
#include "support/raw_server.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::RawServer;

// The message expected for the "rate_limited" code, both as a table row here and in the
// map_service_error test below.
const std::string kRateLimited =
    "Too many requests \xE2\x80\x94 please wait a minute and try again.";

// One row of the status-and-body table: a set `value` means success is expected and code and
// message are ignored; an unset one means failure with exactly that code and message.
struct AnswerCase {
  int status;
  std::string body;
  std::string content_type;
  // Either the JSON value of a success, or the error's code and message.
  std::optional<std::string> value;
  std::string code;
  std::string message;
};

// The rows show that any status from 200 to 299 with one JSON value of any kind is a success,
// whatever the content type and surrounding whitespace, and only a literal "ok":false turns a 2xx
// into a service error. A 300, a 4xx or a 5xx maps its "error" text, and a 502's "message" member
// is not used. Empty, HTML, two JSON values and an undecodable body are all bad_response, even
// when the status is 200 or 204.
TEST(CallFunction, JudgesStatusAndBody) {
  const std::string unexpected = "The server returned an unexpected response.";
  const std::vector<AnswerCase> cases = {
      {200, R"({"a":1})", "application/json", R"({"a":1})", "", ""},
      {200, "[]", "application/json", "[]", "", ""},
      {200, "null", "application/json", "null", "", ""},
      {200, "42", "application/json", "42", "", ""},
      {200, R"("text")", "text/plain", R"("text")", "", ""},
      {200, " {\"ok\":true} \n", "application/json", R"({"ok":true})", "", ""},
      {200, R"({"ok":"false"})", "application/json", R"({"ok":"false"})", "", ""},
      {200, R"({"ok":0})", "application/json", R"({"ok":0})", "", ""},
      {200, R"({"ok":null})", "application/json", R"({"ok":null})", "", ""},
      {299, "{}", "application/json", "{}", "", ""},
      {200,
       R"({"ok":false,"error":"rate_limited"})",
       "application/json",
       {},
       "rate_limited",
       kRateLimited},
      {200, R"({"ok":false})", "application/json", {}, "unknown", "Service error: unknown"},
      {300, "{}", "application/json", {}, "unknown", "Service error: unknown"},
      {404,
       R"({"error":"release_not_found"})",
       "application/json",
       {},
       "release_not_found",
       "No release is published yet (Phase 3). Try again later."},
      {500,
       R"({"error":"server_misconfigured"})",
       "application/json",
       {},
       "server_misconfigured",
       "The Quorvel service isn't fully live yet (Phase 3 secrets not set). Try again later."},
      {503,
       R"({"error":"db_error"})",
       "application/json",
       {},
       "db_error",
       "A server-side issue with the current release (db_error). Please try again in a minute; "
       "if it persists, contact support."},
      {502,
       R"({"error":"signing_failed","message":"ignored"})",
       "application/json",
       {},
       "signing_failed",
       "A server-side issue with the current release (signing_failed). Please try again in a "
       "minute; if it persists, contact support."},
      {400, R"({"error":""})", "application/json", {}, "", "Service error: "},
      {400, R"({"error":42})", "application/json", {}, "unknown", "Service error: unknown"},
      {400, R"(["error"])", "application/json", {}, "unknown", "Service error: unknown"},
      {429,
       R"({"error":"RATE_LIMITED"})",
       "application/json",
       {},
       "RATE_LIMITED",
       "Service error: RATE_LIMITED"},
      {500,
       "<html><body>Internal Server Error</body></html>",
       "text/html",
       {},
       "bad_response",
       unexpected},
      {500, R"({"error":"db_error"} {})", "application/json", {}, "bad_response", unexpected},
      {200, "", "application/json", {}, "bad_response", unexpected},
      {204, "", "application/json", {}, "bad_response", unexpected},
      {200, "{\"a\":\"\xC3\x28\"}", "application/json", {}, "bad_response", unexpected},
  };
  // A single backend serves every row because "probe" is registered again with that row's reply on
  // each pass.
  FakeBackend backend;
  for (const auto& c : cases) {
    // Labels any failure in this pass with the row's status and body, because the rows are
    // otherwise indistinguishable in the output.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    backend.function("probe", FakeReply::with(c.status, c.body, c.content_type));
    auto result = call_function(backend.settings(), "probe", json::object());
    if (c.value) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, json::parse(*c.value));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// The body's keys come out sorted by byte: "B" before "a" before "z" inside "nested", and
// "nested", "platform", "product" at the top level, so this exact string holds whatever order they
// were inserted in.
TEST(CallFunction, SendsTheExactRequest) {
  FakeBackend backend;
  backend.function("check-update", FakeReply::json("{}"));
  json body = json::object();
  body["product"] = "quorvel";
  body["platform"] = "mac";
  body["nested"] = {{"z", 1}, {"B", "\xC3\xA9"}, {"a", nullptr}};
  ASSERT_TRUE(call_function(backend.settings(), "check-update", body));

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  auto settings = backend.settings();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/functions/v1/check-update");
  EXPECT_EQ(request.body,
            "{\"nested\":{\"B\":\"\xC3\xA9\",\"a\":null,\"z\":1},\"platform\":\"mac\","
            "\"product\":\"quorvel\"}");
  // The key goes out twice, raw in apikey and as a Bearer token, and apikey must appear only once.
  EXPECT_EQ(request.header("apikey"), settings.api_key);
  EXPECT_EQ(request.header("Authorization"), "Bearer " + settings.api_key);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "QuorvelManager/0.1.24");
  EXPECT_EQ(request.header_count("apikey"), 1u);
  // "<absent>" is what the fake reports for a header the request did not carry, so no compression
  // is asked for.
  EXPECT_EQ(request.header("Accept-Encoding"), "<absent>");
}

// A 307 to another path on the same origin is followed and answered by the second function.
TEST(CallFunction, FollowsRedirects) {
  FakeBackend backend;
  backend.function("moved", FakeReply::redirect(backend.url("/functions/v1/here"), 307));
  backend.function("here", FakeReply::json(R"({"at":"here"})"));
  auto result = call_function(backend.settings(), "moved", json::object());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["at"], "here");
}

// The request targets the plain-http backend, but the client is built from an https base pointing
// at port 1, so the refusal has to come from the protocol check and not from the address. Nothing
// must reach the backend.
TEST(CallFunction, RefusesPlainHttpUnderAnHttpsBase) {
  FakeBackend backend;
  backend.function("f", FakeReply::json("{}"));
  auto settings = backend.settings();
  // The same loopback server, but the configured base is https: plain http is not spoken.
  settings.functions_base_url = "https://127.0.0.1:1/functions/v1";
  HttpRequest request;
  request.url = backend.url("/functions/v1/f");
  auto result = http_client(settings).send(request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(backend.requests().empty());
}

TEST(CallFunction, AllowedProtocolsFollowTheBaseScheme) {
  EXPECT_EQ(allowed_protocols(testing::test_http_settings("https://h/functions/v1")), "https");
  // The scheme is compared without regard to case: an "HTTP" base still allows both protocols.
  EXPECT_EQ(allowed_protocols(testing::test_http_settings("HTTP://h/functions/v1")), "http,https");
}

// When closed_port is set, the case dials an origin with nothing listening instead of starting a
// RawServer.
struct NetworkCase {
  std::string name;
  std::string reply;  // of a raw server; empty origin means the closed port
  bool closed_port;
  std::string code;
  std::string message_prefix;
};

// A refused connection gives the fixed unreachable text. A server that accepts and then closes, or
// that speaks something other than HTTP, gives "Network error: " followed by detail. Headers
// followed by a truncated body are bad_response.
TEST(CallFunction, NetworkFailures) {
  const std::vector<NetworkCase> cases = {
      {"closed port", "", true, "network",
       "Couldn't reach the Quorvel servers. Check your internet connection."},
      {"accept then close", RawServer::nothing(), false, "network", "Network error: "},
      {"head then cut-off body", RawServer::head_then_cut(40, "{\"ok\":tr"), false, "bad_response",
       "The server returned an unexpected response."},
      {"garbage instead of HTTP", "SSH-2.0-OpenSSH\r\n", false, "network", "Network error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawServer> server;
    std::string origin = testing::closed_port_origin();
    if (!c.closed_port) {
      server = std::make_unique<RawServer>(c.reply);
      origin = server->origin();
    }
    auto result =
        call_function(testing::test_http_settings(origin + "/functions/v1"), "f", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message.substr(0, c.message_prefix.size()), c.message_prefix)
        << result.error().message;
    // A network error must carry detail after its prefix, not the bare prefix alone.
    if (c.message_prefix == "Network error: ") {
      EXPECT_GT(result.error().message.size(), c.message_prefix.size());
    }
  }
}

// Both kinds of stall, no answer at all and a body that stops partway, must end within the
// shortened 300 ms stall limit as an unreachable network error.
TEST(CallFunction, AStalledAnswerEndsAsUnreachable) {
  for (auto kind : {FakeReply::Kind::Stall, FakeReply::Kind::StallBody}) {
    FakeBackend backend;
    backend.function("slow", FakeReply::misbehaving(kind));
    auto settings = backend.settings();
    settings.stall_timeout = std::chrono::milliseconds(300);
    auto result = call_function(settings, "slow", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "network");
    EXPECT_EQ(result.error().message, kUnreachableMessage);
  }
}

// Hostile backends, with the limits made small: every answer ends soon, as a failure, and the
// transfer stops near the cap instead of taking what the server would send.
struct HostileCase {
  std::string name;
  RawServer::Stream answer;
  std::string code;
  bool redirect_elsewhere = false;
};

// Builds a stream that gives `head` on its first call and `filler` on every later call, and never
// ends because it always returns true. When `pause` is nonzero it sleeps before each filler piece.
// `first` lives in the mutable lambda, so each stream keeps its own place.
RawServer::Stream head_then(std::string head, std::string filler,
                            std::chrono::milliseconds pause = {}) {
  return [head = std::move(head), filler = std::move(filler), pause,
          first = true](std::string& piece) mutable {
    if (!first && pause.count() > 0) std::this_thread::sleep_for(pause);
    piece = first ? head : filler;
    first = false;
    return true;
  };
}

// The cap is 64 KiB and a call may last 1000 ms. The "huge body" case declares 2147483648 bytes.
// The chunked case sends 0x4000 = 16384-byte chunks, each matching `chunk`, forever. The trickle
// case sends one byte every 50 ms against 100000 declared bytes, about 5000 s of sending, so the
// call timeout ends it as network. Endless headers and a redirect to another host are
// bad_response.
TEST(CallFunction, HostileAnswersEndAtTheirLimits) {
  constexpr size_t kCap = 64 * 1024;
  FakeBackend elsewhere;
  elsewhere.function("f", FakeReply::json(R"({"ok":true})"));
  const std::string chunk(16 * 1024, 'x');
  const std::vector<HostileCase> cases = {
      {"huge body", head_then("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", chunk),
       "bad_response"},
      {"endless chunked body",
       head_then("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                 "4000\r\n" + chunk + "\r\n"),
       "bad_response"},
      {"trickle",
       head_then("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "{",
                 std::chrono::milliseconds(50)),
       "network"},
      {"endless headers", head_then("HTTP/1.1 200 OK\r\n", "X-Padding: " + chunk + "\r\n"),
       "bad_response"},
      {"redirect to another host",
       head_then("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                     elsewhere.url("/functions/v1/f") + "\r\nContent-Length: 0\r\n\r\n",
                 ""),
       "bad_response", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    auto settings = testing::test_http_settings(server.origin() + "/functions/v1");
    // The small cap and short timeout let each case fail fast instead of running until the
    // defaults.
    settings.max_whole_body_bytes = kCap;
    settings.function_call_timeout = std::chrono::milliseconds(1000);
    auto result = call_function(settings, "f", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    // Loopback socket buffers hold a few MiB; the server must not get near its endless answer.
    EXPECT_LT(server.bytes_sent(), 32u * 1024 * 1024);
  }
  // Checked once after every case: no case, the redirect included, may have sent the key-bearing
  // request to the second backend.
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key went to another host";
}

// A body cut short by the server counts as an unexpected response, not as a network failure.
TEST(CallFunction, ACutOffBodyIsAnUnexpectedResponse) {
  FakeBackend backend;
  backend.function("cut", FakeReply::misbehaving(FakeReply::Kind::CutOff));
  auto result = call_function(backend.settings(), "cut", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api_error("bad_response", kUnexpectedResponseMessage));
}

// The "error" member is read even when "ok" is true. A null root or a null "error" is "unknown".
// Matching is case-sensitive, so "Rate_Limited" gets the generic message.
TEST(MapServiceError, ReadsOnlyATextErrorMember) {
  EXPECT_EQ(map_service_error(json::parse(R"({"error":"rate_limited","ok":true})")),
            api_error("rate_limited", kRateLimited));
  EXPECT_EQ(map_service_error(json(nullptr)).code, "unknown");
  EXPECT_EQ(map_service_error(json::parse(R"({"error":null})")).code, "unknown");
  EXPECT_EQ(map_service_error(json::parse(R"({"error":"Rate_Limited"})")).message,
            "Service error: Rate_Limited");
}

// The code keeps all 5000 characters, but the message keeps 199 of them and ends them with an
// ellipsis character.
TEST(MapServiceError, AnErrorCodeFarTooLongIsCutInTheMessageOnly) {
  std::string code(5000, 'x');
  auto error = map_service_error(json{{"error", code}});
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, "Service error: " + std::string(199, 'x') + "\u2026");
}

// Only the "connect" and "timeout" kinds map to the unreachable text; any other kind yields
// "Network error: " followed by its detail.
TEST(MapNetworkError, ConnectAndTimeoutAreUnreachable) {
  EXPECT_EQ(map_network_error({"connect", "Could not resolve host: x"}), kUnreachableMessage);
  EXPECT_EQ(map_network_error({"timeout", "Operation timed out"}), kUnreachableMessage);
  EXPECT_EQ(map_network_error({"transfer", "Server returned nothing"}),
            "Network error: Server returned nothing");
}

// Tabs, spaces and bytes above 0x7F pass. CR LF, NUL and DEL are refused. An api_key holding CR LF
// makes the call fail before any request is sent.
TEST(HttpHeaders, ALineBreakInAValueIsRefused) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc.def\tghi \xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));

  FakeBackend backend;
  backend.function("f", FakeReply::json("{}"));
  auto settings = backend.settings();
  settings.api_key = "key\r\nX-Injected: yes";
  auto result = call_function(settings, "f", json::object());
  ASSERT_FALSE(result);
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace quorvel
