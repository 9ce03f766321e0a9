#include "devserver.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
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
constexpr auto kIoTimeout = 5s;
// Connections still sending their head; past this the oldest are dropped, so a flood of idle
// sockets cannot use up the descriptors that a call needs.
constexpr size_t kMaxPendingHeads = 512;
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

// A connection whose head is complete: httplib first reads what the gatherer already received,
// then at most the bounded body from the socket, and nothing once the body's deadline passed.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, std::string received, size_t head_size,
                SteadyClock::time_point body_deadline)
      : fd_(fd),
        received_(std::move(received)),
        body_allowance_(kMaxBodyBytes + kChunkFraming -
                        std::min(kMaxBodyBytes + kChunkFraming, received_.size() - head_size)),
        body_deadline_(body_deadline) {}

  bool is_readable() const override {
    return offset_ < received_.size() || wait_for(fd_, POLLIN, read_limit());
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < received_.size()) {
      size_t count = std::min(size, received_.size() - offset_);
      std::memcpy(ptr, received_.data() + offset_, count);
      offset_ += count;
      return static_cast<ssize_t>(count);
    }
    if (body_allowance_ == 0 || SteadyClock::now() >= body_deadline_) return -1;
    if (!wait_for(fd_, POLLIN, read_limit())) return -1;
    ssize_t got;
    do {
      got = ::recv(fd_, ptr, std::min(size, body_allowance_), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) body_allowance_ -= static_cast<size_t>(got);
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
  std::chrono::milliseconds read_limit() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(body_deadline_ - SteadyClock::now());
    return std::clamp<std::chrono::milliseconds>(left, 0ms, kIoTimeout);
  }

  int fd_;
  std::string received_;  // the head and whatever of the body came with it
  size_t offset_ = 0;
  size_t body_allowance_;  // body bytes the socket may still give
  SteadyClock::time_point body_deadline_;
};

// A connection the gatherer watches until its head is complete.
struct PendingHead {
  UniqueFd socket;
  SteadyClock::time_point deadline;
  std::string received;
};

enum class HeadState { waiting, complete, dropped };

// Takes what the client has sent so far without waiting; `head_size` is set once the blank line
// that ends the head has arrived.
HeadState receive_head(PendingHead& pending, size_t& head_size) {
  char buffer[16 * 1024];
  size_t room = kMaxHeadBytes - pending.received.size();
  ssize_t got = ::recv(pending.socket.get(), buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EINTR ? HeadState::waiting : HeadState::dropped;
  if (got == 0) return HeadState::dropped;
  size_t searched = pending.received.size() >= 3 ? pending.received.size() - 3 : 0;
  pending.received.append(buffer, static_cast<size_t>(got));
  auto blank_line = pending.received.find("\r\n\r\n", searched);
  if (blank_line != std::string::npos) {
    head_size = blank_line + 4;
    return HeadState::complete;
  }
  return pending.received.size() >= kMaxHeadBytes ? HeadState::dropped : HeadState::waiting;
}

int poll_timeout(const std::deque<PendingHead>& pending) {
  if (pending.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().deadline -
                                                                    SteadyClock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
}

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

BoundedServer::BoundedServer(std::chrono::milliseconds head_limit,
                             std::chrono::milliseconds body_limit)
    : head_limit_(head_limit),
      body_limit_(body_limit),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // httplib's own queue only passes each accepted connection on to the gatherer.
  new_task_queue = [] { return new httplib::ThreadPool(1); };
  // httplib's default shares the port (SO_REUSEPORT): a second server on a port in use would
  // bind too and take half of the calls. Reusing the address alone still lets a restart bind
  // while the last run's connections linger, and fails while another socket listens there.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  gatherer_ = std::thread([this] { gather_heads(); });
}

BoundedServer::~BoundedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  gatherer_.join();
  workers_.shutdown();
  for (int sock : arrived_) ::close(sock);
}

int BoundedServer::bind_loopback(int port) {
  int bound =
      port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  // httplib listens with a backlog of 5: a burst of connections would overflow it, and the
  // kernel would then drop the next caller's handshake for a second or more.
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;  // on failure errno is still the bind's
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(sock);
      return false;
    }
    arrived_.push_back(sock);
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

void BoundedServer::gather_heads() {
  std::deque<PendingHead> pending;  // in the order they came, so by deadline too
  std::vector<pollfd> watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (int sock : arrived_) {
        pending.push_back({UniqueFd(sock), SteadyClock::now() + head_limit_, {}});
      }
      arrived_.clear();
    }
    while (pending.size() > kMaxPendingHeads) pending.pop_front();
    while (!pending.empty() && pending.front().deadline <= SteadyClock::now()) pending.pop_front();

    watched.assign(1, pollfd{wake_.get(), POLLIN, 0});
    for (const auto& head : pending) watched.push_back({head.socket.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), poll_timeout(pending)) < 0) continue;
    if (watched[0].revents) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }

    std::deque<PendingHead> waiting;
    for (size_t i = 0; i < pending.size(); ++i) {
      auto& head = pending[i];
      size_t head_size = 0;
      auto state = watched[i + 1].revents ? receive_head(head, head_size) : HeadState::waiting;
      if (state == HeadState::waiting) {
        waiting.push_back(std::move(head));
      } else if (state == HeadState::complete) {
        // std::function wants a copyable task: the worker takes over the bare descriptor.
        workers_.enqueue(
            [this, sock = head.socket.release(), received = std::move(head.received),
             head_size]() mutable { serve_request(sock, std::move(received), head_size); });
      }
    }
    pending.swap(waiting);
  }
}

void BoundedServer::serve_request(int sock, std::string received, size_t head_size) {
  BoundedStream stream(sock, std::move(received), head_size, SteadyClock::now() + body_limit_);
  current_socket = sock;
  bool closed = false;
  process_request(stream, /*close_connection=*/true, closed, nullptr);
  current_socket = -1;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

DevServer::DevServer(Core& core, std::shared_ptr<EventStream> events, Options options)
    : core_(core),
      events_(std::move(events)),
      options_(std::move(options)),
      server_(options_.head_limit, options_.body_limit) {
  server_.set_payload_max_length(kMaxBodyBytes);
  route();
}

int DevServer::bind(int port) { return server_.bind_loopback(port); }

bool DevServer::serve() { return server_.listen_after_bind(); }

void DevServer::stop() { server_.stop(); }

void DevServer::route() {
  // The token is checked on the head alone, before any body byte is read.
  server_.set_pre_routing_handler([this](const auto& request, auto& response) {
    if (authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.Post(R"(/invoke/([^/]+))",
               [this](const auto& request, auto& response) { invoke(request, response); });
  server_.Get("/events",
              [this](const auto& request, auto& response) { events(request, response); });
  server_.Get("/devserver-bridge.js", [](const auto&, auto& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(bridge_script(), "text/javascript; charset=utf-8");
  });
  server_.Get("/", [this](const auto&, auto& response) { page_file("index.html", response); });
  server_.Get(R"(/(index\.html|app\.js|claims\.js|styles\.css))", [this](const auto& request, auto& response) {
    page_file(request.matches[1], response);
  });
  server_.Get(R"(/assets/([A-Za-z0-9_][A-Za-z0-9._-]*))",
              [this](const auto& request, auto& response) {
                page_file("assets/" + request.matches[1].str(), response);
              });
}

// Calls carry the token in their header; the event stream, opened by the browser's EventSource,
// may carry it in the address instead. The page's files need none.
bool DevServer::authorised(const httplib::Request& request) const {
  bool call = request.path.rfind("/invoke/", 0) == 0;
  if (!call && request.path != "/events") return true;
  if (request.has_header("X-Bridge-Token")) {
    return same_token(request.get_header_value("X-Bridge-Token"), options_.token);
  }
  return !call && same_token(request.get_param_value("token"), options_.token);
}

void DevServer::invoke(const httplib::Request& request, httplib::Response& response) {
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

void DevServer::events(const httplib::Request&, httplib::Response& response) {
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
