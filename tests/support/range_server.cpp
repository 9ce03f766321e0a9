/*
 * Serves in-memory resources over loopback HTTP, answering one request per connection and applying
 * each resource's next scripted fault. The constructor binds a kernel-chosen loopback port and
 * starts accept_loop on its own thread. Each accepted connection gets a thread running serve,
 * which reads the head, records the request and takes the next fault under mutex_, then writes the
 * answer outside the lock. put and requests share resources_ and requests_ through that mutex,
 * while stopping_ and bytes_served_ are atomics read across threads. The destructor raises
 * stopping_ so the accept loop and any streaming or stalled answer wind down, then joins every
 * thread.
 */
#include "support/range_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quorvel::testing {

namespace {

// Takes a copy and lowercases it; each char is cast through unsigned char because std::tolower on
// a negative char is undefined.
std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The request's head, or none when the client went away first.
std::optional<std::string> read_head(int fd) {
  // Appends recv chunks until the blank line ending the head appears, waiting at most 5000 ms each
  // time; a timeout, error or close before that gives none. Any bytes after the head are dropped.
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(got));
  }
  // The +2 keeps the last header's CRLF, so header_of always finds a "\r\n" after any value.
  return data.substr(0, data.find("\r\n\r\n") + 2);
}

// Searches a lowercased copy so header names match in any case, but cuts the value from the
// original head so its case is kept; `name` must already be lowercase.
std::optional<std::string> header_of(const std::string& head, const std::string& name) {
  std::string lower = lowercase(head);
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the CRLF (2), the name and the colon (1): for "\r\nrange: bytes=5" the value starts at
  // the space, which the loop below strips. Only leading spaces are trimmed.
  size_t start = at + 3 + name.size();
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a departed peer into a
// failed send instead of SIGPIPE, so false is how callers learn the client left.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool send_text(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

}  // namespace

RangeServer::RangeServer() {
  // The zero-initialized address has port 0, so the kernel picks one; getsockname reads it back
  // for origin().
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

// thread_ is joined before connections_ is walked, because accept_loop is the only thread that
// appends to it. Connection threads end once their own stopping_ checks see the flag.
RangeServer::~RangeServer() {
  stopping_ = true;
  thread_.join();
  for (auto& connection : connections_) connection.join();
}

// Replaces any earlier resource at `path`, which restarts its script at the first fault.
void RangeServer::put(const std::string& path, std::string content, std::vector<Fault> script) {
  std::lock_guard lock(mutex_);
  resources_[path] = Resource{std::move(content), std::move(script), 0};
}

std::string RangeServer::url(const std::string& path) const { return origin() + path; }

std::vector<ServedRequest> RangeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The 50 ms poll timeout bounds how long a set stopping_ goes unseen. Each connection thread
// closes its socket after serve returns.
void RangeServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    connections_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void RangeServer::serve(int fd) {
  // One request per connection keeps each answer's fault to itself.
  auto head = read_head(fd);
  if (!head) return;
  // Assumes a four-character method and a space: "GET /part-1 HTTP/1.1" gives "/part-1".
  std::string path = head->substr(4, head->find(' ', 4) - 4);
  auto range = header_of(*head, "range");
  // Stays Kind::None when the script is used up or the path is unknown.
  Fault fault;
  std::string content;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({path, range, header_of(*head, "user-agent").value_or("")});
    auto it = resources_.find(path);
    if (it != resources_.end()) {
      known = true;
      content = it->second.content;
      // used only advances under the lock, so concurrent requests take distinct faults in script
      // order.
      if (it->second.used < it->second.script.size()) fault = it->second.script[it->second.used++];
    }
  }
  if (!known) {
    send_text(fd,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    return;
  }
  // The delay uses `bytes` as milliseconds; afterwards the answer continues as a normal one.
  if (fault.kind == Fault::Kind::SlowHead) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.bytes));
  }
  if (fault.kind == Fault::Kind::Status) {
    std::string page = "<html>error " + std::to_string(fault.status) + "</html>";
    send_text(fd, "HTTP/1.1 " + std::to_string(fault.status) + " Fault\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    return;
  }

  // With no length, only a close ends the body. The loop stops on a failed send, on stopping_, or
  // at once for empty content. Nothing here counts toward bytes_served_.
  if (fault.kind == Fault::Kind::Endless) {
    if (!send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    while (!stopping_ && !content.empty() && send_text(fd, content)) {
    }
    return;
  }

  uint64_t start = 0;
  bool partial = false;
  bool whole_only = fault.kind == Fault::Kind::IgnoreRange || fault.kind == Fault::Kind::NoLength;
  // Only the "bytes=N-" form is read: stoull parses the leading digits and stops at '-', so
  // "bytes=100-" gives start 100.
  if (range && range->rfind("bytes=", 0) == 0 && !whole_only) {
    start = std::stoull(range->substr(6));
    partial = true;
  }
  bool counts = true;
  // Moves the start back by `bytes`, or to 1 when that would go below zero: asked 100 with back 30
  // gives 70, and no Range with back 30 gives 1. The answer is marked partial but its bytes are
  // not counted.
  if (fault.kind == Fault::Kind::WrongOffset) {
    start = start >= fault.bytes ? start - fault.bytes : 1;
    partial = true;
    counts = false;
  }
  // A start equal to the size is allowed and yields an empty body.
  if (start > content.size()) {
    send_text(
        fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string body = content.substr(start);
  // `bytes` is a file position, so it is flipped only when inside the sent slice: start 100 and
  // position 150 changes body[50].
  if (fault.kind == Fault::Kind::FlipByte && fault.bytes >= start && fault.bytes < content.size()) {
    body[fault.bytes - start] ^= 0x5a;
  }
  // Appended before the head is built, so Content-Length includes the surplus byte.
  if (fault.kind == Fault::Kind::ExtraByte) body += 'X';
  std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (fault.kind != Fault::Kind::NoLength) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n";
  if (partial) {
    // The range always runs from the start actually served to the file's last byte, over the true
    // total size.
    out += "Content-Range: bytes " + std::to_string(start) + "-" +
           std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n";
  }
  out += "\r\n";
  if (!send_text(fd, out)) return;

  size_t length = body.size();
  // The head still promises the whole body; only `bytes` of it are written.
  if (fault.kind == Fault::Kind::DropAfter || fault.kind == Fault::Kind::StallAfter) {
    length = std::min<uint64_t>(length, fault.bytes);
  }
  // Sent in pieces, so that what is counted is what went out before the client stopped reading.
  constexpr size_t kPiece = 16 * 1024;
  for (size_t at = 0; at < length && !stopping_; at += kPiece) {
    size_t n = std::min(kPiece, length - at);
    if (!send_all(fd, body.data() + at, n)) return;
    // With ExtraByte the body is one byte longer than the resource. Clamping keeps that byte out
    // of the count: content 10, start 0 and a piece over 0..11 adds min(11,10)-min(0,10)=10.
    uint64_t resource_bytes = content.size() - start;  // the rest is the surplus byte
    if (counts)
      bytes_served_ +=
          std::min<uint64_t>(at + n, resource_bytes) - std::min<uint64_t>(at, resource_bytes);
  }
  // Drains anything the client sends until recv reports close or error, or stopping_ is set.
  if (fault.kind == Fault::Kind::StallAfter) {
    // Nothing more until the client gives up (or the test ends).
    while (!stopping_) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) return;
      }
    }
  }
}

}  // namespace quorvel::testing
