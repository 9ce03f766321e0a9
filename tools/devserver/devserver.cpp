#include "devserver.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <future>
#include <optional>
#include <regex>

#include "platform/files.h"

namespace quorvel::devserver {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr size_t kChunkFraming = 64 * 1024;  // a chunked body's size lines, beyond its bytes
constexpr auto kHeadDeadline = 10s;
constexpr auto kIoTimeout = 5s;
// Each open stream holds a worker of the 32; the rest stay free for the commands.
constexpr size_t kMaxEventStreams = 8;

// The connection of the request this worker thread serves.
thread_local int current_socket = -1;

bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd waiting{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// True when the client of `fd` has closed its side: nobody is left to read an answer.
bool client_gone(int fd) {
  pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&waiting, 1, 0) <= 0) return false;
  if (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// A socket that lets httplib read a bounded head and then a bounded body, and fails past either.
class BoundedStream final : public httplib::Stream {
 public:
  explicit BoundedStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return wait_for(fd_, POLLIN, read_limit()); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    size_t allowed = allowance();
    if (allowed == 0 || !is_readable()) return -1;
    ssize_t got;
    do {
      got = ::recv(fd_, ptr, std::min(size, allowed), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) note_read(ptr, static_cast<size_t>(got));
    return got;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  // An idle connection gets the plain read limit; once a head has begun it must end in time.
  std::chrono::milliseconds read_limit() const {
    if (head_end_ || !head_deadline_) return kIoTimeout;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ - SteadyClock::now());
    return std::clamp<std::chrono::milliseconds>(left, 0ms, kIoTimeout);
  }

  size_t allowance() const {
    size_t limit = head_end_ ? *head_end_ + kMaxBodyBytes + kChunkFraming : kMaxHeadBytes;
    return read_ > limit ? 0 : limit - read_;
  }

  void note_read(const char* data, size_t size) {
    if (!head_deadline_) head_deadline_ = SteadyClock::now() + kHeadDeadline;
    for (size_t i = 0; i < size && !head_end_; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(data[i]);
      if ((tail_ & 0xffffffffu) == 0x0d0a0d0au) head_end_ = read_ + i + 1;
    }
    read_ += size;
  }

  int fd_;
  std::optional<SteadyClock::time_point> head_deadline_;
  size_t read_ = 0;
  uint32_t tail_ = 0;  // the last four bytes of the head, to see its blank line
  std::optional<size_t> head_end_;
};

struct Reply {
  bool ok;
  std::string json;
};

// Hands the command's one answer to the HTTP request that waits for it.
class PromiseResponder final : public Responder {
 public:
  std::future<Reply> future() { return promise_.get_future(); }
  void resolve(std::string json) override { answer({true, std::move(json)}); }
  void reject(std::string json) override { answer({false, std::move(json)}); }
  ~PromiseResponder() override { answer({false, R"("The command ended without an answer.")"}); }

 private:
  void answer(Reply reply) {
    if (answered_) return;
    answered_ = true;
    promise_.set_value(std::move(reply));
  }
  std::promise<Reply> promise_;
  bool answered_ = false;
};

std::string envelope(const Reply& reply) {
  return reply.ok ? R"({"ok":true,"value":)" + reply.json + "}"
                  : R"({"ok":false,"error":)" + reply.json + "}";
}

std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool same_token(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

const char* content_type(const std::filesystem::path& path) {
  auto extension = path.extension().string();
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  if (extension == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream stream(sock);
  current_socket = sock;
  bool closed = false;
  bool served = process_request(stream, /*close_connection=*/true, closed, nullptr);
  current_socket = -1;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

DevServer::DevServer(Core& core, std::shared_ptr<EventStream> events, Options options)
    : core_(core), events_(std::move(events)), options_(std::move(options)) {
  // Long commands hold their request open until they answer, and every event stream holds one.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_payload_max_length(kMaxBodyBytes);
  route();
}

int DevServer::bind(int port) {
  if (port == 0) return server_.bind_to_any_port("127.0.0.1");
  return server_.bind_to_port("127.0.0.1", port) ? port : -1;
}

bool DevServer::serve() { return server_.listen_after_bind(); }

void DevServer::stop() { server_.stop(); }

void DevServer::route() {
  server_.Post(R"(/invoke/([^/]+))",
               [this](const auto& request, auto& response) { invoke(request, response); });
  server_.Get("/events",
              [this](const auto& request, auto& response) { events(request, response); });
  server_.Get("/devserver-bridge.js", [](const auto&, auto& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(bridge_script(), "text/javascript; charset=utf-8");
  });
  server_.Get("/", [this](const auto&, auto& response) { page_file("index.html", response); });
  server_.Get(R"(/(index\.html|app\.js|styles\.css))", [this](const auto& request, auto& response) {
    page_file(request.matches[1], response);
  });
  server_.Get(R"(/assets/([A-Za-z0-9_][A-Za-z0-9._-]*))",
              [this](const auto& request, auto& response) {
                page_file("assets/" + request.matches[1].str(), response);
              });
}

bool DevServer::authorised(const httplib::Request& request) const {
  if (request.has_header("X-Bridge-Token")) {
    return same_token(request.get_header_value("X-Bridge-Token"), options_.token);
  }
  return same_token(request.get_param_value("token"), options_.token);
}

void DevServer::invoke(const httplib::Request& request, httplib::Response& response) {
  if (!request.has_header("X-Bridge-Token") ||
      !same_token(request.get_header_value("X-Bridge-Token"), options_.token)) {
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    args = nlohmann::json::parse(request.body, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      response.status = 400;
      response.set_content(envelope({false, json_text("The arguments must be a JSON object.")}),
                           "application/json");
      return;
    }
  }
  std::string command = request.matches[1];
  auto responder = std::make_unique<PromiseResponder>();
  auto answer = responder->future();
  bool handled =
      dispatch_command(Invocation{command, std::move(args), std::move(responder)}, core_.context());
  if (!handled) {
    response.set_content(envelope({false, json_text(command_not_found_text(command))}),
                         "application/json");
    return;
  }
  // A long command whose caller went away must not keep this worker: the command runs on and
  // its answer is dropped.
  while (answer.wait_for(200ms) != std::future_status::ready) {
    if (current_socket >= 0 && client_gone(current_socket)) return;
  }
  response.set_content(envelope(answer.get()), "application/json");
}

void DevServer::events(const httplib::Request& request, httplib::Response& response) {
  if (!authorised(request)) {
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    return;
  }
  if (events_->client_count() >= kMaxEventStreams) {
    response.status = 503;
    response.set_content("too many event streams\n", "text/plain");
    return;
  }
  auto client = events_->subscribe();
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [client, first = true](size_t, httplib::DataSink& sink) mutable {
        // A comment at once lets the browser see the stream open; later ones find closed clients.
        std::string frame = ": connected\n\n";
        if (!first) {
          auto line = client->next(1s);
          frame = line ? sse_frame(*line) : ": keep-alive\n\n";
        }
        first = false;
        return sink.is_writable() && sink.write(frame.data(), frame.size());
      },
      [events = events_, client](bool) { events->unsubscribe(client); });
}

void DevServer::page_file(const std::string& relative, httplib::Response& response) {
  auto path = options_.page_dir / relative;
  auto bytes = read_file(path);
  if (!bytes) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }
  if (relative == "index.html") *bytes = with_bridge_script(*bytes);
  response.set_header("Cache-Control", "no-store");
  response.set_content(std::move(*bytes), content_type(path));
}

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  return token;
}

std::string with_bridge_script(const std::string& html) {
  static const std::string tag = "<script src=\"/devserver-bridge.js\"></script>\n";
  static const std::regex app_script(R"(<script[^>]*\ssrc\s*=\s*["']?(\./|/)?app\.js)",
                                     std::regex::icase);
  static const std::regex head_end(R"(</head\s*>)", std::regex::icase);
  std::smatch found;
  if (std::regex_search(html, found, app_script) || std::regex_search(html, found, head_end)) {
    auto at = static_cast<size_t>(found.position(0));
    return html.substr(0, at) + tag + html.substr(at);
  }
  return tag + html;
}

}  // namespace quorvel::devserver
