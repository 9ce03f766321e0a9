// A loopback file server that speaks Range requests and misbehaves on purpose: each resource has a
// script of faults, one used per request, in order; a request with no fault left is served well.
// It counts the resource bytes it sent in answers that claimed to be the resource, so a test can
// tell whether a client resumed or fetched again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvel::testing {

struct Fault {
  enum class Kind {
    None,         // a good answer
    DropAfter,    // a good head, `bytes` of the body, then the connection closes
    StallAfter,   // a good head, `bytes` of the body, then nothing until the client goes away
    FlipByte,     // a good answer with the byte at file position `bytes` changed
    ExtraByte,    // a good answer with one byte more than the resource holds
    Status,       // an error answer with status `status` and a small error page
    IgnoreRange,  // 200 with the whole file, whatever was asked
    WrongOffset,  // 206 starting `bytes` before the position asked for (or at 1 when none was)
    NoLength,     // 200 with the whole file, its end marked only by closing the connection
    SlowHead,     // a good answer whose head comes only after `bytes` milliseconds
    Endless,      // 200 without a length, the file sent over and over until the client goes away
  };
  Kind kind = Kind::None;
  uint64_t bytes = 0;
  int status = 0;

  static Fault drop_after(uint64_t n) { return {Kind::DropAfter, n, 0}; }
  static Fault stall_after(uint64_t n) { return {Kind::StallAfter, n, 0}; }
  static Fault flip_byte(uint64_t at) { return {Kind::FlipByte, at, 0}; }
  static Fault extra_byte() { return {Kind::ExtraByte, 0, 0}; }
  static Fault answer(int status) { return {Kind::Status, 0, status}; }
  static Fault ignore_range() { return {Kind::IgnoreRange, 0, 0}; }
  static Fault wrong_offset(uint64_t back) { return {Kind::WrongOffset, back, 0}; }
  static Fault no_length() { return {Kind::NoLength, 0, 0}; }
  static Fault slow_head(uint64_t milliseconds) { return {Kind::SlowHead, milliseconds, 0}; }
  static Fault endless() { return {Kind::Endless, 0, 0}; }
};

struct ServedRequest {
  std::string path;
  std::optional<std::string> range;  // the Range header, when one came
  std::string user_agent;
};

class RangeServer {
 public:
  RangeServer();
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  // Serves `content` at `path` ("/part-1") with the faults in `script`, used in order.
  void put(const std::string& path, std::string content, std::vector<Fault> script = {});
  std::string url(const std::string& path) const;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ServedRequest> requests() const;
  // Resource bytes sent in answers that claimed to hold them (error pages and misplaced ranges
  // not counted).
  uint64_t bytes_served() const { return bytes_served_; }

 private:
  struct Resource {
    std::string content;
    std::vector<Fault> script;
    size_t used = 0;
  };
  void accept_loop();
  void serve(int fd);

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> bytes_served_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace quorvel::testing
