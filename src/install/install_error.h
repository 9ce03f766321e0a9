// How a failure of the plug-in install leaves this unit: as an error with code "local" whose
// message is the finished sentence the user reads.
#pragma once

#include <string>

#include "platform/result.h"

namespace quorvel {

inline Error local_error(std::string message) { return Error{"local", std::move(message)}; }

}  // namespace quorvel
