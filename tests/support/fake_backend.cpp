/*
 * Serves HTTP on a loopback port from a thread of its own, matching each request to a reply the
 * test set and recording it. handle is the single entry for every GET and POST: it records the
 * request, wakes waiters, picks a reply with reply_for and writes it with answer. One mutex guards
 * the route tables, the record and the stopping flag, since tests set routes and read records on
 * their own thread while server threads serve; stopping_ releases replies that stall until
 * destruction.
 */
#include "support/fake_backend.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/startup.h"
#include "platform/text.h"

namespace quorvel::testing {

namespace {

// The one prefix shared by function, function_for_product, requests_of and wait_for_requests, so
// registered and recorded paths compare equal.
const char* kFunctionsPath = "/functions/v1";

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // Lower-cased to match the names that handle stores, so lookups ignore case.
  auto found = headers.find(ascii_lowercase(name));
  return found == headers.end() ? "<absent>" : found->second;
}

size_t RecordedRequest::header_count(const std::string& name) const {
  return headers.count(ascii_lowercase(name));
}

HttpSettings test_http_settings(const std::string& base_url) {
  HttpSettings settings = built_in_http_settings();
  settings.functions_base_url = base_url;
  // Short limits, so tests of a stalled or unreachable backend end within seconds.
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.stall_timeout = std::chrono::milliseconds(3000);
  return settings;
}

FakeBackend::FakeBackend() {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // Both methods share one handler with a pattern matching every path, so routing is done by
  // reply_for, not by the server.
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  // bind_to_any_port answers the port the system chose; zero or less means no port was bound.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake backend could not bind a port");
  // Listens on its own thread; the constructor then spins until the server runs, so a request sent
  // right after construction is not refused.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    // Set and signalled before the server is stopped, so handlers parked in wait_for_stop return
    // and the listening thread can be joined.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakeBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeBackend::functions_base_url() const { return origin() + kFunctionsPath; }

HttpSettings FakeBackend::settings() const { return test_http_settings(functions_base_url()); }

void FakeBackend::on(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  // A later reply for the same path replaces the earlier one; the lock is needed because server
  // threads read routes_.
  routes_[path] = std::move(reply);
}

void FakeBackend::function(const std::string& name, FakeReply reply) {
  on(std::string(kFunctionsPath) + "/" + name, std::move(reply));
}

void FakeBackend::function_for_product(const std::string& name, const std::string& product,
                                       FakeReply reply) {
  std::lock_guard lock(mutex_);
  // Kept apart from routes_: reply_for consults this table first for the path.
  product_routes_[std::string(kFunctionsPath) + "/" + name][product] = std::move(reply);
}

void FakeBackend::serve_file(const std::string& path, std::string bytes) {
  on(path, FakeReply::file(std::move(bytes)));
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so callers iterate without racing the server threads that append.
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests_of(const std::string& function) const {
  std::vector<RecordedRequest> found;
  for (auto& request : requests()) {
    // Exact path match; the query string is not part of path.
    if (request.path == std::string(kFunctionsPath) + "/" + function) found.push_back(request);
  }
  return found;
}

bool FakeBackend::wait_for_requests(const std::string& function, size_t count,
                                    std::chrono::milliseconds limit) const {
  const std::string path = std::string(kFunctionsPath) + "/" + function;
  std::unique_lock lock(mutex_);
  // The predicate is checked before any wait, so a count already reached answers true at once; it
  // counts every request of that path since construction.
  return requested_cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto& r) { return r.path == path; })) >=
           count;
  });
}

FakeReply FakeBackend::reply_for(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto table = product_routes_.find(request.path); table != product_routes_.end()) {
    // Parsed without exceptions: a body that is not JSON, or has no "product", is looked up as
    // product "".
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string product = body.is_object() ? body.value("product", "") : "";
    auto found = table->second.find(product);
    // A path with a product table never falls back to routes_: an unknown product ends in the 404
    // below.
    if (found != table->second.end()) return found->second;
  } else if (auto found = routes_.find(request.path); found != routes_.end()) {
    return found->second;
  }
  return FakeReply::json(R"({"ok":false,"error":"not_found"})", 404);
}

void FakeBackend::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded{request.method, request.path, {}, {}, request.body};
  // A query key given several times is kept once, with the first value, since emplace into the map
  // skips duplicates.
  for (const auto& [key, value] : request.params) recorded.query.emplace(key, value);
  for (const auto& [name, value] : request.headers) {
    recorded.headers.emplace(ascii_lowercase(name), value);
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is chosen or sent, so a stalling request is already visible to
    // requests() and wait_for_requests.
    requests_.push_back(recorded);
  }
  // Notified after the lock is released.
  requested_cv_.notify_all();
  answer(reply_for(recorded), response);
}

void FakeBackend::wait_for_stop() {
  std::unique_lock lock(mutex_);
  // Capped at 30 s, so a handler is not held forever when the backend is never destroyed.
  stopped_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
}

void FakeBackend::answer(const FakeReply& reply, httplib::Response& response) {
  // Left unset, a 200 becomes 206 with the asked range applied when the request has a Range.
  if (reply.status != 200 || reply.kind != FakeReply::Kind::Normal) response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  switch (reply.kind) {
    case FakeReply::Kind::Normal:
      response.set_content(reply.body, reply.content_type);
      return;
    case FakeReply::Kind::Stall:
      wait_for_stop();
      // Set only once the wait ends, at destruction or after the cap.
      response.status = 503;
      return;
    case FakeReply::Kind::CutOff:
    case FakeReply::Kind::StallBody: {
      bool stall = reply.kind == FakeReply::Kind::StallBody;
      // The body is copied into the provider because the provider runs after answer returns, when
      // reply may be gone.
      std::string body = reply.body;
      response.set_content_provider(
          body.size(), reply.content_type,
          [this, body, stall](size_t, size_t, httplib::DataSink& sink) {
            // The head promises the full length but only half is written: for the default 28-byte
            // body that is 14 bytes, and an odd length rounds down.
            sink.write(body.data(), body.size() / 2);
            if (stall) wait_for_stop();
            return false;  // closes the connection with the body unfinished
          });
      return;
    }
  }
}

}  // namespace quorvel::testing
