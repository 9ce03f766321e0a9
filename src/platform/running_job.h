// The one install-type action that runs, kept for a page that is loaded while it runs (the window
// loads its page again when the page's process dies): which command, a number that tells its runs
// apart, and the latest step of each name that it reported, in the order they last came.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/events.h"

namespace quorvel {

struct JobView {
  uint64_t number = 0;
  std::string command;
  std::vector<StepPayload> steps;
};

class RunningJob {
 public:
  // Starts a run of `command` and answers its number; runs never overlap.
  uint64_t begin(std::string command);
  // Keeps `step` as the latest of its name; nothing while no run is on.
  void note_step(const StepPayload& step);
  void end();
  // The run that is on; none between runs.
  std::optional<JobView> view() const;

 private:
  mutable std::mutex mutex_;
  uint64_t runs_ = 0;
  std::optional<JobView> running_;
};

}  // namespace quorvel
