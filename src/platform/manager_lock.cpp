#include "platform/manager_lock.h"

#include <cerrno>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"

namespace quorvel {

namespace {

// Held by a job from before it waits for a tidy until it is done (try_lock_file's byte).
constexpr off_t kJobByte = 0;
// Held by whoever works under the lock: a job once no tidy is in its way, or a tidy.
constexpr off_t kWorkByte = 1;
// A tidy finishes a removal that a kill stopped: tens of thousands of files take about a second.
// A job waits this long for one before it gives up.
constexpr std::chrono::milliseconds kTidyLook{50};
constexpr int kTidyWaits = 1200;  // a minute

Error lock_failure(const fs::path& path, const Error& error) {
  return Error{"io", "could not lock " + display_name(path.native()) + " (" + error.message + ")"};
}

}  // namespace

Result<UniqueFd> lock_manager_job(const Paths& paths, std::string_view name, std::string busy,
                                  const Sleeper& sleep) {
  auto own = paths.manager_support();
  if (!own) return UniqueFd();
  fs::path path = *own / name;
  if (auto made = create_dirs(*own); !made) return lock_failure(path, made.error());
  auto locked = try_lock_file(path);
  if (!locked && locked.error().code == kLockHeld) return Error{kLockHeld, std::move(busy)};
  if (!locked) return lock_failure(path, locked.error());
  // Holding the job's byte, only a tidy can be in the way now.
  for (int waits = 0;; ++waits) {
    int error_number = try_lock_byte(locked->get(), kWorkByte);
    if (error_number == 0) return locked;
    if (error_number != EAGAIN) {
      return lock_failure(path, Error{"io", system_error_text(error_number)});
    }
    if (waits == kTidyWaits) return Error{kLockHeld, std::move(busy)};
    sleep(kTidyLook);
  }
}

UniqueFd lock_manager_tidy(const Paths& paths, std::string_view name) {
  auto own = paths.manager_support();
  if (!own || !create_dirs(*own)) return {};
  auto opened = open_lock_file(*own / name);
  // A job that holds the job's byte is waiting to work, or working: a tidy stays out of its way.
  if (!opened || bytes_locked_by_another(opened->get(), kJobByte, 1) ||
      try_lock_byte(opened->get(), kWorkByte) != 0) {
    return {};
  }
  return std::move(*opened);
}

Result<UniqueFd> lock_manager_record(const Paths& paths, std::string_view name,
                                     std::chrono::milliseconds bound) {
  auto own = paths.manager_support();
  if (!own) return UniqueFd();
  fs::path path = *own / name;
  if (auto made = create_dirs(*own); !made) return lock_failure(path, made.error());
  constexpr std::chrono::milliseconds kLook{10};
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto locked = try_lock_file(path);
    if (locked || locked.error().code != kLockHeld) {
      return locked ? std::move(locked) : Result<UniqueFd>(lock_failure(path, locked.error()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{kLockHeld,
                   "another Quorvel Plugin Manager window kept its record locked for too long"};
    }
    std::this_thread::sleep_for(kLook);
  }
}

bool manager_lock_held(const Paths& paths, std::string_view name) {
  auto own = paths.manager_support();
  if (!own) return false;
  auto opened = open_work_file(*own / name, WorkFile::Read);
  return opened && bytes_locked_by_another(opened->get(), kJobByte, 2);
}

}  // namespace quorvel
