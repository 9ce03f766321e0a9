#include "platform/manager_lock.h"

#include "platform/files.h"
#include "platform/text.h"

namespace quorvel {

Result<UniqueFd> lock_manager_job(const Paths& paths, std::string_view name, std::string busy) {
  auto own = paths.manager_support();
  if (!own) return UniqueFd();
  fs::path path = *own / name;
  auto failed = [&](const Error& error) {
    return Error{"io",
                 "could not lock " + display_name(path.native()) + " (" + error.message + ")"};
  };
  if (auto made = create_dirs(*own); !made) return failed(made.error());
  auto locked = try_lock_file(path);
  if (!locked && locked.error().code == kLockHeld) return Error{kLockHeld, std::move(busy)};
  if (!locked) return failed(locked.error());
  return locked;
}

}  // namespace quorvel
