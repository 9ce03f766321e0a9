// One optional text behind its own lock, such as the last message a runtime install left.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class MessageSlot {
 public:
  // `stands`, when given, says whether the text still holds for the world it spoke of; it is asked
  // at every read, under the slot's lock (so it must be quick and take no lock), and once it
  // answers false the text is dropped.
  void store(std::optional<std::string> text, std::function<bool()> stands = {}) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    stands_ = std::move(stands);
  }
  std::optional<std::string> read() const {
    std::lock_guard lock(mutex_);
    if (text_ && stands_ && !stands_()) {
      text_.reset();
      stands_ = nullptr;
    }
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::string> text_;
  mutable std::function<bool()> stands_;
};

}  // namespace quorvel
