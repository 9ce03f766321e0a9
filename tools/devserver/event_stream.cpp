/*
 * Fans each emitted event out to one bounded queue per subscribed client. emit turns the event
 * into a single JSON line and pushes it to every queue under the stream's lock. Each client's
 * reader drains its own queue with next, waiting up to a limit. unsubscribe closes the queue,
 * which wakes that reader.
 */
#include "event_stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorvel::devserver {

std::optional<std::string> ClientQueue::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || !pending_.empty(); });
  // After a close, lines already queued are still handed out one per call until the queue is
  // empty.
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_.front());
  pending_.pop_front();
  return line;
}

void ClientQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // At 10,000 pending lines the oldest is dropped, so a client that stops reading keeps a
    // bounded backlog.
    if (pending_.size() >= kMaxPending) pending_.pop_front();
    pending_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void ClientQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void EventStream::emit(std::string_view event, std::string payload_json) {
  // The payload is already JSON; parsing it back keeps the frame one valid line whatever it holds.
  auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  // A payload that does not parse drops the whole event without telling any client.
  if (payload.is_discarded()) return;
  nlohmann::ordered_json message;
  message["event"] = std::string(event);
  message["payload"] = std::move(payload);
  // Invalid UTF-8 in strings is replaced rather than thrown, so one bad payload cannot break emit.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  for (auto& client : clients_) client->push(line);
}

std::shared_ptr<ClientQueue> EventStream::subscribe() {
  auto client = std::make_shared<ClientQueue>();
  std::lock_guard lock(mutex_);
  clients_.push_back(client);
  return client;
}

void EventStream::unsubscribe(const std::shared_ptr<ClientQueue>& client) {
  // Closing first wakes a reader blocked in next, so it returns at once instead of waiting out its
  // limit.
  client->close();
  std::lock_guard lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

size_t EventStream::client_count() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::string sse_frame(const std::string& data) { return "data: " + data + "\n\n"; }

}  // namespace quorvel::devserver
