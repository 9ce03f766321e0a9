// One short job on a thread of its own with a stack of a chosen size, waited for at once: for work
// that needs more stack than the caller's thread may have.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/result.h"

namespace quorvel {

// Runs `job` on a new thread named `name` (at most 15 characters) with `stack_size` bytes of
// stack and joins it before returning. Error "thread" when the thread cannot be started.
Result<void> run_on_sized_thread(const char* name, std::size_t stack_size,
                                 const std::function<void()>& job);

}  // namespace quorvel
