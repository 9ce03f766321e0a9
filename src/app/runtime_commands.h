// The page's "Finish setup": the runtime and models install with the App Store copy, answered with
// the status.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "runtime/runtime_install.h"

namespace quorvel {

// Runs the install and the App Store copy, then answers the status; sends "done" "Ombrine is
// ready." only when a runtime is installed and the install left no message. Without a runtime and
// without a message (no runtime is published for this computer) the answer carries the set-up
// instruction as its runtime message; the slot is not changed. Never rejects.
Answer cmd_install_runtime(CommandContext& context, const nlohmann::json& args);

// The same with the install's limits given (tests shorten them).
Answer install_runtime_command(CommandContext& context, const RuntimeInstallOptions& options);

}  // namespace quorvel
