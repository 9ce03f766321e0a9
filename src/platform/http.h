// The program's one HTTP client, on libcurl: backend calls, downloads, the report upload and the
// self-update all go through it, each transfer with a handle of its own (nothing is pooled).
// Only https is spoken, and plain http only when the configured backend address is itself http
// (loopback tests, development); redirects are followed under the same rule. Bodies are taken as
// the server sent them (no content decoding), so the bytes we hash are the bytes on the wire.
// The key is never printed and curl's verbose output is never switched on.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/services.h"

namespace quorvel {

// One curl easy handle. curl_global_init runs once per process, before the first handle.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&& other) noexcept;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_ = nullptr;
};

// A curl header list.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  CurlHeaders(CurlHeaders&& other) noexcept;
  CurlHeaders& operator=(CurlHeaders&& other) noexcept;

  // False when curl could not take the line.
  bool append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A header value must not be able to end its line or start another: no control byte but tab.
bool is_valid_header_value(std::string_view value);

// The two key headers of every backend request, in this order: apikey, Authorization.
std::vector<HttpHeader> key_headers(const HttpSettings& settings);

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // the POST body, sent as it is
  // The whole transfer ends after this long (0: only the connect and stall limits apply).
  std::chrono::milliseconds total_timeout{0};
  // Only `total_timeout` bounds the transfer: the settings' connect limit, stall limit and speed
  // floor do not apply. For an exchange the server may take its time over as long as the whole
  // ends in time. Ignored without a total_timeout.
  bool total_timeout_only = false;
  // Redirects stay on the request's own scheme, host and port: a request that carries the key
  // must not take it elsewhere.
  bool same_origin_redirects_only = false;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final answer (after redirects); names as sent
  std::string body;                 // empty when the body went to a sink

  // The first header of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the final answer's body piece by piece, with its status; false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;

// Receives the final answer's status and headers once, before its first body byte (also when the
// body is empty). False ends the transfer there, without reading the body.
using HeadHandler = std::function<bool(const HttpResponse& head)>;

// Error codes of a transfer that did not bring a whole answer; the message is curl's description.
namespace http_error {
inline constexpr const char* kConnect = "connect";     // no connection: name, refusal, TLS
inline constexpr const char* kDropped = "dropped";     // the connection broke before any answer
inline constexpr const char* kTimeout = "timeout";     // a time limit passed, or the speed floor
inline constexpr const char* kBody = "body";           // the answer's head came, its body broke
inline constexpr const char* kAborted = "aborted";     // the sink stopped the transfer
inline constexpr const char* kTooLarge = "too_large";  // a head or a whole body passed its cap
inline constexpr const char* kRedirect = "redirect";   // a redirect to another origin was refused
inline constexpr const char* kTransfer = "transfer";   // anything else
}  // namespace http_error

// One transfer with `settings`' user agent and limits: a connect limit; a stall limit that ends a
// transfer when no byte moves for that long, from the moment the request can be sent (the wait for
// the head counts as much as a pause in the body); and a speed floor, under which an answer counts
// as stalled, measured over each window from the answer's first byte. A head, and a body read
// whole, may not pass `settings.max_whole_body_bytes`.
class HttpClient {
 public:
  explicit HttpClient(const HttpSettings& settings) : settings_(settings) {}

  // The body is read whole into the response.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The body goes to `sink` instead.
  Result<HttpResponse> send(const HttpRequest& request, const BodySink& sink) const;
  // For answers judged by their head (downloads, or an answer whose status counts even when its
  // body breaks off): the head goes to `on_head` before the body goes to `sink`. When `on_head`
  // declines the body, the answer is that head, and no error. A body read by `sink` has no cap
  // but the sink's own.
  Result<HttpResponse> stream(const HttpRequest& request, const HeadHandler& on_head,
                              const BodySink& sink) const;

 private:
  HttpSettings settings_;
};

// The protocols a transfer may use under `settings`: "https", or "http,https" for an http base.
std::string allowed_protocols(const HttpSettings& settings);

}  // namespace quorvel
