// A kill at an exact point of a removal or a move, for the tests of what a killed run leaves.
//
// The test program that uses this gets its own unlink, unlinkat, rmdir, remove and rename in front
// of the C library's (for the C++ library's calls too, as a program's own definitions come first),
// passing every call through until armed.
#pragma once

#include <string>

namespace quorvel::testing {

enum class FileCall {
  Removal,  // killed right after the entry is gone
  Rename,   // killed right before the entry moves (the name is the one it moves from)
};

// Arms the stop: the first call of that kind on an entry whose name begins with `prefix` kills the
// process with SIGKILL. For a child process of the test (fork_child, run_in_child).
void kill_at_file_call(FileCall call, const std::string& prefix);

}  // namespace quorvel::testing
