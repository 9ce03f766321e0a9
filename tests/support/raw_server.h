// Loopback servers below HTTP, for the network failures a real server library will not make:
// one that reads each request and answers with fixed bytes (none: it just closes), and the
// address of a port where nothing listens.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvel::testing {

class RawServer {
 public:
  // Reads each request (head and Content-Length body), writes `reply` as it is, closes.
  explicit RawServer(std::string reply);
  // Reads each request, then sends what `next` gives, piece after piece, until it gives false or
  // the client stops taking bytes: for answers that never end.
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
  static std::string head_then_cut(size_t length, const std::string& partial);

 private:
  void start();
  void serve();

  std::string reply_;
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
