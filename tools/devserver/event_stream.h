// The development server's event sink: every event goes into a queue per connected client, so the
// code that emits (often while it holds the Manager lock) never waits for a browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/events.h"

namespace quorvel::devserver {

// One client's pending events, each a ready "data:" payload.
class ClientQueue {
 public:
  // Waits up to `limit` for the next event; none when nothing came or the queue was closed.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  void push(std::string line);
  void close();

 private:
  static constexpr size_t kMaxPending = 10'000;  // a stalled client loses its oldest events
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  bool closed_ = false;
};

class EventStream final : public EventSink {
 public:
  // `{"event":NAME,"payload":P}` to every connected client; never blocks.
  void emit(std::string_view event, std::string payload_json) override;

  std::shared_ptr<ClientQueue> subscribe();
  void unsubscribe(const std::shared_ptr<ClientQueue>& client);
  size_t client_count();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ClientQueue>> clients_;
};

// The text of one server-sent event carrying `data` (a single line of JSON).
std::string sse_frame(const std::string& data);

}  // namespace quorvel::devserver
