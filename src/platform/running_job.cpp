#include "platform/running_job.h"

#include <algorithm>

namespace quorvel {

uint64_t RunningJob::begin(std::string command) {
  std::lock_guard lock(mutex_);
  running_ = JobView{++runs_, std::move(command), {}};
  return runs_;
}

void RunningJob::note_step(const StepPayload& step) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  // A download reports hundreds of progress steps; what a page needs is where each name stands.
  auto& steps = running_->steps;
  steps.erase(std::remove_if(steps.begin(), steps.end(),
                             [&](const StepPayload& kept) { return kept.name == step.name; }),
              steps.end());
  steps.push_back(step);
}

void RunningJob::end() {
  std::lock_guard lock(mutex_);
  running_.reset();
}

std::optional<JobView> RunningJob::view() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace quorvel
