/*
 * Runs a loopback TCP server on one thread that handles connections one after another: it reads a
 * request, records it, then writes a fixed reply or pulls pieces from a Stream until it ends, and
 * finishes each connection with an orderly shutdown or a reset. Both constructors store their mode
 * and call start, which binds, listens and launches serve. Static helpers build replies and Stream
 * callables that pace themselves in kPaceStep slices. requests_ is shared with the test under
 * mutex_, connections_ and bytes_sent_ are atomics, and the destructor sets stopping_ and joins.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace {

// Binds a kernel-chosen loopback port and reports it through `port`, without listening;
// closed_port_origin relies on that.
UniqueFd bound_socket(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:"; stoul skips the leading whitespace. A missing
  // header means no body.
  return std::stoul(lower.substr(at + 17));
}

// Reads until the head and its declared body are in, or the peer stops sending; answers what came.
std::string read_request(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    auto end = data.find("\r\n\r\n");
    // Done once the head and its declared body are in: the head's blank line at 100 with
    // Content-Length 5 needs 109 bytes.
    if (end != std::string::npos && data.size() >= end + 4 + content_length(data.substr(0, end))) {
      return data;
    }
    pollfd waiting{fd, POLLIN, 0};
    // Two quiet seconds, or a close, returns whatever has arrived.
    if (::poll(&waiting, 1, 2000) <= 0) return data;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return data;
    data.append(buffer, static_cast<size_t>(got));
  }
}

// True when the client has closed its side or the connection is gone.
bool peer_left(int fd) {
  // A zero timeout makes this a non-blocking check; POLLHUP and POLLERR are reported even though
  // only POLLRDHUP is asked for.
  pollfd watching{fd, POLLRDHUP, 0};
  if (::poll(&watching, 1, 0) <= 0) return false;
  return (watching.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Pieces are paced in steps this short, so a client that left is noticed soon.
constexpr std::chrono::milliseconds kPaceStep{10};

}  // namespace

RawServer::RawServer(std::string reply, Ending ending) : reply_(std::move(reply)), ending_(ending) {
  start();
}

// reply_ stays empty here, so only the stream is sent.
RawServer::RawServer(Stream next) : next_(std::move(next)) { start(); }

void RawServer::start() {
  listener_ = bound_socket(&port_);
  if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // serve notices the flag within its 50 ms accept poll, or before the next stream piece.
  thread_.join();
}

// The declared length exceeds what follows: length 100 with a 4-byte `partial` leaves the client
// 96 bytes short at the close.
std::string RawServer::head_then_cut(size_t length, const std::string& partial, int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + partial;
}

std::string RawServer::head_of(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

RawServer::Stream RawServer::silent() {
  // Returns true with an empty piece after one pacing step, so the connection stays open until the
  // client leaves or the server stops.
  return [](std::string& piece) {
    piece.clear();
    std::this_thread::sleep_for(kPaceStep);
    return true;
  };
}

RawServer::Stream RawServer::after(std::chrono::milliseconds delay, std::string reply) {
  // The clock starts with the first call, which comes once the request has been read.
  return [delay, reply = std::move(reply), deadline = std::chrono::steady_clock::time_point{},
          sent = false](std::string& piece) mutable {
    auto now = std::chrono::steady_clock::now();
    // A default time_point marks "not started", so the deadline is set on the first call.
    if (deadline == std::chrono::steady_clock::time_point{}) deadline = now + delay;
    // The call after the reply went out ends the stream.
    if (sent) return false;
    piece.clear();
    if (now < deadline) {
      // Sleeps at most one step, so the serve loop can check the client between waits.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kPaceStep, deadline - now));
      return true;
    }
    piece = reply;
    sent = true;
    return true;
  };
}

RawServer::Stream RawServer::trickle(std::string bytes, size_t piece_size,
                                     std::chrono::milliseconds interval, std::string at_once) {
  return
      [bytes = std::move(bytes), piece_size, interval, at_once = std::move(at_once), at = size_t{0},
       next = std::chrono::steady_clock::time_point{}](std::string& piece) mutable {
        piece.clear();
        // The swap empties at_once, so it is sent exactly once, before any paced piece.
        if (!at_once.empty()) {
          piece.swap(at_once);
          return true;
        }
        if (at >= bytes.size()) return false;
        auto now = std::chrono::steady_clock::now();
        // next starts at the epoch, so the first piece goes out at once.
        if (now < next) {
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kPaceStep, next - now));
          return true;
        }
        // substr shortens the last piece: 10 bytes in pieces of 4 go as 4, 4, 2.
        piece = bytes.substr(at, piece_size);
        at += piece.size();
        next = now + interval;
        return true;
      };
}

// One connection at a time: a second client waits in the listen backlog until the current one
// ends.
void RawServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    ++connections_;
    std::string request = read_request(client.get());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // For the Stream constructor reply_ is empty, so this is skipped.
    if (!reply_.empty()) ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    std::string piece;
    // peer_left is checked before each call, so the stream is not advanced for a client that is
    // gone.
    while (next_ && !stopping_ && !peer_left(client.get()) && next_(piece)) {
      if (piece.empty()) continue;
      ssize_t sent = ::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      // Counts across all connections, not per connection.
      bytes_sent_ += static_cast<size_t>(sent);
    }
    if (ending_ == Ending::Reset) {
      // A zero-second SO_LINGER makes the close, when `client` goes out of scope, send a reset.
      linger abort{1, 0};  // closing now sends a reset instead of an orderly end
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      ::shutdown(client.get(), SHUT_RDWR);
    }
  }
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string closed_port_origin() {
  int port = 0;
  // The socket is bound but never listens, and it closes on return, leaving a port with no
  // listener.
  UniqueFd fd = bound_socket(&port);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quorvel::testing
