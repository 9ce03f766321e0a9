// What a page that is loaded again (the window loads its page again when the page's process dies,
// and the user may reload it) needs beyond the status to draw what the page before it showed: the
// install-type action that runs or ran last (which command, a number that tells its runs apart,
// the latest step of each name that it reported in the order they last came, and once it ended,
// its answer), and the last answers that a page draws outside such an action (the Ombrine panel's).
// A job that ends while no page listens keeps its answer here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.h"

namespace quorvel {

// One answer of a command: resolved (`ok`) or rejected, as JSON. Every kept answer and every job's
// start and end take their number from one count, so a page can tell which came last.
struct KeptAnswer {
  uint64_t number = 0;
  bool ok = true;
  std::string json = "null";
};

struct JobView {
  uint64_t number = 0;
  std::string command;
  std::vector<StepPayload> steps;
  std::optional<KeptAnswer> end;  // none while it runs
};

class RunningJob {
 public:
  // Starts a run of `command` and answers its number; runs never overlap.
  uint64_t begin(std::string command);
  // Keeps `step` as the latest of its name; nothing while no run is on.
  void note_step(const StepPayload& step);
  // Ends the run that is on with its command's answer; it stays known until the next begins.
  void end(bool ok, std::string answer);
  // The run that is on, or else the last that ended; none before the first.
  std::optional<JobView> view() const;
  // Keeps `answer` as the last one under `name` (such as the Ombrine panel's). `stands`, when
  // given, says whether it still holds for the world it was made in; it is asked at every look-up,
  // under this record's lock (so it must be quick and take no lock), and an answer that no longer
  // holds is none.
  void keep_answer(std::string_view name, bool ok, std::string answer,
                   std::function<bool()> stands = {});
  std::optional<KeptAnswer> kept_answer(std::string_view name) const;
  // Keeps `answer` under `name` in place of the answer kept there, only when there is one and
  // `replaced` says so of it; in one step, so an answer kept meanwhile is never lost. `replaced`
  // is asked under this record's lock, as `stands` is.
  void replace_answer_if(std::string_view name,
                         const std::function<bool(const KeptAnswer&)>& replaced, bool ok,
                         std::string answer);

 private:
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
  std::optional<JobView> job_;
  struct Kept {
    KeptAnswer answer;
    std::function<bool()> stands;
  };
  std::map<std::string, Kept, std::less<>> answers_;
};

}  // namespace quorvel
