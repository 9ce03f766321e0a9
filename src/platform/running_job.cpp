/*
 * Keeps, under one mutex, the install-type run that is on or ended last, and a map of named
 * answers. Job starts, job ends and kept answers all draw their number from one shared counter, so
 * a larger number always marks a later event. begin replaces the whole previous view. note_step
 * and end act only while a run is on and has not yet ended. A kept answer passes its optional
 * stands check at every look-up before it is returned or replaced.
 */
#include "platform/running_job.h"

#include <algorithm>

namespace quorvel {

uint64_t RunningJob::begin(std::string command) {
  std::lock_guard lock(mutex_);
  // Steps and end start empty here, so the previous run's view is gone as soon as a new run
  // begins.
  job_ = JobView{++count_, std::move(command), {}, std::nullopt};
  return job_->number;
}

void RunningJob::note_step(const StepPayload& step) {
  std::lock_guard lock(mutex_);
  if (!job_ || job_->end) return;
  // A download reports hundreds of progress steps; what a page needs is where each name stands.
  auto& steps = job_->steps;
  // Dropping the old entry of the same name before appending moves that name to the back: reports
  // a, b, a leave the order b, a.
  steps.erase(std::remove_if(steps.begin(), steps.end(),
                             [&](const StepPayload& kept) { return kept.name == step.name; }),
              steps.end());
  steps.push_back(step);
}

void RunningJob::end(bool ok, std::string answer) {
  std::lock_guard lock(mutex_);
  if (!job_ || job_->end) return;
  // A second end is ignored, so the first answer and its number stay.
  job_->end = KeptAnswer{++count_, ok, std::move(answer)};
}

std::optional<JobView> RunningJob::view() const {
  std::lock_guard lock(mutex_);
  return job_;
}

void RunningJob::keep_answer(std::string_view name, bool ok, std::string answer,
                             std::function<bool()> stands) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(std::string(name),
                            Kept{KeptAnswer{++count_, ok, std::move(answer)}, std::move(stands)});
}

void RunningJob::replace_answer_if(std::string_view name,
                                   const std::function<bool(const KeptAnswer&)>& replaced, bool ok,
                                   std::string answer) {
  std::lock_guard lock(mutex_);
  auto found = answers_.find(name);
  if (found == answers_.end()) return;
  Kept& kept = found->second;
  if (kept.stands && !kept.stands()) return;
  if (!replaced(kept.answer)) return;
  // The replacement keeps no stands check, so it holds from then on until replaced again.
  kept = Kept{KeptAnswer{++count_, ok, std::move(answer)}, {}};
}

std::optional<KeptAnswer> RunningJob::kept_answer(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = answers_.find(name);
  if (found == answers_.end()) return std::nullopt;
  const Kept& kept = found->second;
  if (kept.stands && !kept.stands()) return std::nullopt;
  return kept.answer;
}

}  // namespace quorvel
