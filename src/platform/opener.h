// Handing a web address or a folder to the desktop: the system's opener, started by name through
// PATH with the target as its one argument, so no shell ever reads the target.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace quorvel {

#ifdef __APPLE__
inline constexpr const char* kOpenerProgram = "open";
#else
// Debian's "open" is another program (openvt); the desktop's opener there is xdg-open.
inline constexpr const char* kOpenerProgram = "xdg-open";
#endif

// Starts the opener and lets it go: no wait, no look at its exit status, no handle kept. The
// error's message is the system's text for why it could not be started.
Result<void> open_target(std::string_view target);

}  // namespace quorvel
