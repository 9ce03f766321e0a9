// Loopback servers below HTTP, for the network failures a real server library will not make:
// one that reads each request and answers with fixed bytes (none: it just closes), and the
// address of a port where nothing listens.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvel::testing {

class RawServer {
 public:
  // How a connection ends once the reply is out.
  enum class Ending {
    Close,  // an orderly close
    Reset,  // a reset (RST), as a crashed server or a dropping middlebox gives
  };
  // Reads each request (head and Content-Length body), writes `reply` as it is, ends.
  explicit RawServer(std::string reply, Ending ending = Ending::Close);
  // Reads each request, then sends what `next` gives, piece after piece, until it gives false,
  // the client goes away or the server is destroyed: for answers that are slow or never end. An
  // empty piece sends nothing; a stream that paces itself sleeps only briefly per piece, so the
  // server notices a client that left.
  using Stream = std::function<bool(std::string& piece)>;
  explicit RawServer(Stream next);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  size_t bytes_sent() const { return bytes_sent_; }
  // Every request as it came on the wire (head and body), oldest first.
  std::vector<std::string> requests() const;

  // Accepts, reads the request, closes without a word.
  static std::string nothing() { return ""; }
  // A complete head promising `length` bytes, then only `partial` of them.
  static std::string head_then_cut(size_t length, const std::string& partial, int status = 200);
  // Sends nothing at all and keeps the connection open.
  static Stream silent();
  // Waits `delay`, then sends `reply` whole.
  static Stream after(std::chrono::milliseconds delay, std::string reply);
  // Sends `at_once` whole, then `bytes` in pieces of `piece_size`, one every `interval`, the first
  // at once.
  static Stream trickle(std::string bytes, size_t piece_size, std::chrono::milliseconds interval,
                        std::string at_once = "");
  // "HTTP/1.1 200 OK" with a Content-Length of `length` and the end of the head, nothing more.
  static std::string head_of(size_t length);

 private:
  void start();
  void serve();

  std::string reply_;
  Ending ending_ = Ending::Close;
  Stream next_;
  std::atomic<size_t> bytes_sent_{0};
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "http://127.0.0.1:{port}" for a port that was free a moment ago and has no listener.
std::string closed_port_origin();

}  // namespace quorvel::testing
