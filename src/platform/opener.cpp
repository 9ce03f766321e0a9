/*
 * Hands the target to the platform opener as its own argument, never through a shell.
 */
#include "platform/opener.h"

#include <string>

#include "platform/process.h"

namespace quorvel {

Result<void> open_target(std::string_view target) {
  return spawn_detached({kOpenerProgram, std::string(target)});
}

}  // namespace quorvel
