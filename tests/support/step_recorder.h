// An event sink that keeps every "step" a test's work sends, as (name, status, message).
#pragma once

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/events.h"

namespace quorvel::testing {

using Step = std::array<std::string, 3>;

class StepRecorder final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "step") return;
    auto step = nlohmann::json::parse(payload);
    std::lock_guard lock(mutex_);
    steps_.push_back({step["name"], step["status"], step["message"]});
  }
  std::vector<Step> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

}  // namespace quorvel::testing
