// The locks that keep one job of this program to one process at a time, across every window (and
// the development server) in one home: each a file of its own in the manager's folder. Used by the
// runtime store and the plug-in install; and the lock of the manager's record, which every writer
// of state.json takes.
//
// A lock has two kinds of holder. A job (an install) holds it for as long as it runs; another job
// that meets it is refused at once. A tidy (what start-up puts right of a killed job) takes it only
// when nobody holds it and only for that short work; a job that meets one waits for it. The lock
// file's first byte is held by a job from before it waits until it is done, the second by whoever
// works under the lock, job or tidy: so whether the lock is held, and by which kind, is asked
// without taking anything (see try_lock_byte).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace quorvel {

// Holds the lock file "{manager folder}/{name}" for one job: the lock lasts while the answered
// descriptor stays open and goes with it, also when the process is killed. Held by another job
// (another process, or another open in this one), the error's code is kLockHeld and its message
// `busy`, at once; held by a tidy, waits for it with `sleep` between looks, and answers the same
// only when the tidy still holds it after a minute. No home folder (and so no manager folder to
// meet in), an empty descriptor. Any other failure names the lock file.
Result<UniqueFd> lock_manager_job(const Paths& paths, std::string_view name, std::string busy,
                                  const Sleeper& sleep);

// Holds the lock file "{manager folder}/{name}" for one tidy, only when nobody holds it: an empty
// descriptor when another does, when there is no home folder, or on any failure.
UniqueFd lock_manager_tidy(const Paths& paths, std::string_view name);

// Whether another open, in this process or another, holds the lock "{manager folder}/{name}", as a
// job or as a tidy. Asks without taking it and makes nothing, so it may be asked at any time.
bool manager_lock_held(const Paths& paths, std::string_view name);

// A save reads the record, changes a field and writes it: a few milliseconds. Another that waits
// longer than this for one is not waiting for a save.
inline constexpr std::chrono::milliseconds kRecordLockWait{10'000};

// Holds the lock file "{manager folder}/{name}" of a record, for one read, change and write of it
// by any running copy of the program (in this process or another): waits while another holds it,
// for `bound` at most, and then answers the error kLockHeld with a sentence that says so. A holder
// that is killed lets go at once. No home folder, an empty descriptor. Any other failure names the
// lock file.
Result<UniqueFd> lock_manager_record(const Paths& paths, std::string_view name,
                                     std::chrono::milliseconds bound = kRecordLockWait);

}  // namespace quorvel
