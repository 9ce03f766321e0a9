// The locks that keep one job of this program to one process at a time, across every window (and
// the development server) in one home: each a file of its own in the manager's folder, held by
// flock. Used by the runtime store and the plug-in install.
#pragma once

#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace quorvel {

// Holds the lock file "{manager folder}/{name}" for one job: the lock lasts while the answered
// descriptor stays open and goes with it, also when the process is killed. Answers at once: held
// by another (another process, or another open in this one), the error's code is kLockHeld and its
// message `busy`; no home folder (and so no manager folder to meet in), an empty descriptor. Any
// other failure names the lock file.
Result<UniqueFd> lock_manager_job(const Paths& paths, std::string_view name, std::string busy);

}  // namespace quorvel
