// Stand-ins for the macOS tools of the plug-in install that do the real work on Linux: "ditto"
// copies a folder's content with cp, "osascript" runs the shell script of a "do shell script"
// command with /bin/sh (as the administrator prompt would after the password), and "pgrep" finds
// nothing. Each can still be given a failing fixture afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/fake_tools.h"

namespace quorvel::testing {

// Installs "pgrep", "ditto" and "osascript" first on PATH, working as described.
FakeTools working_mac_tools(const std::filesystem::path& base);

// Makes `tool` stop at its first call before it does anything: it writes its process id to `ready`
// and waits to be killed (with its process group). Later calls work as before.
void stall_first_call(FakeTools& tools, const std::string& tool,
                      const std::filesystem::path& ready);

// The administrator prompt whose AppleScript holds `asking` is cancelled (osascript exits 1);
// every other works as before.
void cancel_prompt(FakeTools& tools, const std::string& asking);

// "ditto" copies as before, then fills the disk that process `pid` writes to: that process may no
// longer write files past `bytes` (its soft RLIMIT_FSIZE; the hard limit stays, so it can lift
// the soft one again). A copy onto one disk, then a full home for the program.
void fill_disk_after_copy(FakeTools& tools, pid_t pid, uint64_t bytes);

// The pgrep answer: DaVinci Resolve runs from the `from_call`-th call on (1 for always).
void resolve_runs_from(FakeTools& tools, const std::filesystem::path& base, int from_call);

}  // namespace quorvel::testing
