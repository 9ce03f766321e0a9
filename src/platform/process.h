// Child processes: started by name through PATH with an argument vector, never a shell string.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quorvel {

struct ProcessSpec {
  std::vector<std::string> argv;               // argv[0] is looked up on PATH
  std::optional<std::filesystem::path> cwd;    // working folder; inherited when none
  std::map<std::string, std::string> env_set;  // added to (or replacing in) our environment
  std::vector<std::string> env_unset;          // removed from the child's environment
  std::chrono::milliseconds timeout{0};        // 0: no time limit
  // Once the child itself has ended, how long its pipes may stay open (held by something it
  // started) before its process group is killed and the run answers.
  std::chrono::milliseconds exit_grace{1000};
  size_t output_cap = 4 << 20;  // bytes kept of each of stdout and stderr
};

struct ProcessOutput {
  int exit_code = -1;      // the exit status when the child exited normally, else -1
  int signal = 0;          // the signal that ended the child, else 0
  bool timed_out = false;  // the time limit passed and the process group was killed
  bool truncated = false;  // output beyond `output_cap` was read and dropped
  std::string out;
  std::string err;

  bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Runs the child to its end with an empty stdin, reading stdout and stderr together so neither
// pipe can fill up. The child leads a process group of its own; when the time limit passes the
// whole group is killed with SIGKILL, and what was read until then is still returned. When the
// child has ended but something it left behind keeps the pipes open, what they hold is read for
// `exit_grace`, then the group is killed and the run answers with the child's own end; the time
// limit no longer applies once the child has ended.
// An Error (code "spawn") means the child could not be started; its message is the system's text.
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Starts a program for the user and lets it go: stdin, stdout and stderr are ours, nobody waits
// for it (the child is reaped in the background so it never lingers as a zombie). It gets
// user_environment().
Result<void> spawn_detached(const std::vector<std::string>& argv);

// The environment the user started this program with, as "KEY=VALUE" entries, for the programs
// started on the user's behalf (what a link opens, this program restarted after an update): ours
// without what set_own_environment_default added.
std::vector<std::string> user_environment();

// Sets a variable in this program's own environment, for its own sake, unless the environment
// already has one of that name (the user's, even empty: their choice wins); when it did set it,
// the variable is ours for as long as nobody else sets or removes it. Changes the environment, so
// it runs before any other thread.
void set_own_environment_default(const std::string& key, const std::string& value);

// The names that set_own_environment_default added and that are still ours, oldest first.
std::vector<std::string> own_environment_defaults();

}  // namespace quorvel
