// A stand-in for the maker's backend on loopback: answers the functions and any file path from
// per-test tables, records every request (method, path, query, headers, body), and misbehaves on
// purpose when asked (an error status, a body that is not JSON, a body cut off, a stall).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"

namespace quorvel::testing {

struct FakeReply {
  enum class Kind {
    Normal,
    CutOff,     // the head promises the whole body, half of it comes, the connection closes
    Stall,      // no answer at all until the backend is stopped
    StallBody,  // the head and half the body, then nothing until the backend is stopped
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::Normal;

  static FakeReply with(int status, std::string body, std::string content_type,
                        Kind kind = Kind::Normal) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    reply.kind = kind;
    return reply;
  }
  static FakeReply json(std::string body, int status = 200) {
    return with(status, std::move(body), "application/json");
  }
  static FakeReply file(std::string bytes) {
    return with(200, std::move(bytes), "application/octet-stream");
  }
  static FakeReply redirect(std::string location, int status = 302) {
    FakeReply reply = with(status, "", "text/plain");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  static FakeReply misbehaving(Kind kind, std::string body = R"({"ok":true,"padding":"xxxx"})") {
    return with(200, std::move(body), "application/json", kind);
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The first value of a header, or "<absent>".
  std::string header(const std::string& name) const;
  size_t header_count(const std::string& name) const;
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:{port}"
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }
  // origin() + "/functions/v1"
  std::string functions_base_url() const;
  // The built-in settings pointed at this backend, with short limits.
  HttpSettings settings() const;

  // Answers every request for `path` (any method, any query) with `reply`.
  void on(const std::string& path, FakeReply reply);
  // Answers the backend function `name` (path "/functions/v1/{name}").
  void function(const std::string& name, FakeReply reply);
  // Answers the function `name` when the request body's "product" is `product`; other products
  // get a 404 with {"ok":false,"error":"not_found"}.
  void function_for_product(const std::string& name, const std::string& product, FakeReply reply);
  // Serves `bytes` at `path` with Range support.
  void serve_file(const std::string& path, std::string bytes);

  std::vector<RecordedRequest> requests() const;
  // The requests for one function, oldest first.
  std::vector<RecordedRequest> requests_of(const std::string& function) const;
  // Waits until the function has been asked `count` times in all; false when `limit` passed first.
  bool wait_for_requests(const std::string& function, size_t count,
                         std::chrono::milliseconds limit) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  FakeReply reply_for(const RecordedRequest& request);
  void answer(const FakeReply& reply, httplib::Response& response);
  void wait_for_stop();

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  mutable std::condition_variable requested_cv_;
  bool stopping_ = false;
  std::map<std::string, FakeReply> routes_;
  std::map<std::string, std::map<std::string, FakeReply>> product_routes_;
  std::vector<RecordedRequest> requests_;
};

// HTTP settings for `base_url` with the built-in key and user agent and short limits.
HttpSettings test_http_settings(const std::string& base_url);

}  // namespace quorvel::testing
