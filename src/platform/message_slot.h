// One optional text behind its own lock, such as the last message a runtime install left.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class MessageSlot {
 public:
  void store(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> read() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace quorvel
