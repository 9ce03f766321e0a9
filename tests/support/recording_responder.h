// A Responder that keeps every answer, so a test can see what the page would get, and how often.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"

namespace quorvel::testing {

struct RecordedAnswer {
  bool ok;
  std::string json;
  bool operator==(const RecordedAnswer&) const = default;
};

// Shared between the test and the responder that the invocation owns.
class AnswerLog {
 public:
  void add(RecordedAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    changed_.notify_all();
  }
  // Waits up to `limit` for at least `count` answers; returns all of them.
  std::vector<RecordedAnswer> wait_for(size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
    return answers_;
  }
  std::vector<RecordedAnswer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedAnswer> answers_;
};

class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<AnswerLog> log) : log_(std::move(log)) {}
  void resolve(std::string json) override { log_->add({true, std::move(json)}); }
  void reject(std::string json) override { log_->add({false, std::move(json)}); }

 private:
  std::shared_ptr<AnswerLog> log_;
};

inline Invocation invocation(std::string command, nlohmann::json args,
                             const std::shared_ptr<AnswerLog>& log) {
  return Invocation{std::move(command), std::move(args), std::make_unique<RecordingResponder>(log)};
}

}  // namespace quorvel::testing
