// A kill or a pause at an exact point of a removal or a move, for the tests of what a killed run
// leaves and of what others do while a run is at that point.
//
// The test program that uses this gets its own unlink, unlinkat, rmdir, remove and rename in front
// of the C library's (for the C++ library's calls too, as a program's own definitions come first),
// passing every call through until armed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel::testing {

enum class FileCall {
  Removal,  // stopped right after the entry is gone
  Rename,   // stopped right before the entry moves (the name is the one it moves from)
};

// Arms the stop: the first call of that kind on an entry whose name begins with `prefix` kills the
// process with SIGKILL. For a child process of the test (fork_child, run_in_child).
void kill_at_file_call(FileCall call, const std::string& prefix);

// A thread held at a file call by pause_at_file_call.
class HeldFileCall {
 public:
  // Whether a thread is held there within `limit`.
  bool wait_until_held(std::chrono::milliseconds limit);
  // Lets the thread go on. Answers whether it was still held then: false when nothing got there,
  // or when it went on by itself at the end of its half minute.
  bool let_go();
  // The stop itself, on the thread that it holds.
  void hold();

 private:
  enum class State { Armed, Held, LetGo, WentOn };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Armed;
};

// Arms a pause: the first call of that kind on an entry whose name begins with `prefix` holds the
// thread that makes it (after the removal, or before the move) until the test lets it go, or for
// half a minute at most, so that a test whose thread never gets its turn does not hang. One stop
// at a time; it is disarmed as it is met.
std::shared_ptr<HeldFileCall> pause_at_file_call(FileCall call, const std::string& prefix);

}  // namespace quorvel::testing
