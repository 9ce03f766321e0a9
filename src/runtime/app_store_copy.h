// The machine-wide copy of the user's runtime that the App Store edition of DaVinci Resolve needs,
// in "/Library/Application Support/Quorvel/runtime" (under the paths' root). This unit owns that
// folder and its ".incoming" staging sibling; it copies with one shell script, run directly when
// the machine-wide folder is writable and otherwise through the administrator prompt. Called after
// every runtime install and by the Ombrine fix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/services.h"
#include "runtime/runtime_install.h"

namespace quorvel {

// "/Applications/DaVinci Resolve.app/Contents/_MASReceipt" and the system copy S, under the root.
std::filesystem::path app_store_receipt_dir(const Paths& paths);
std::filesystem::path system_runtime_dir(const Paths& paths);

// The system copy's runtime.json names `version` and exactly `models` (absent when none), and its
// folder `version` holds bin/python3.
bool system_runtime_is_current(const Paths& paths, const std::string& version,
                               const std::optional<std::string>& models);

// Brings the system copy up to date when the App Store edition is installed and a runtime is
// installed for the user; reports "running" then "ok" or "error", or nothing when nothing is to
// be done. Never fails its caller. Holds the runtime store's lock while it reads and copies; when
// another process holds it (its install then makes the copy itself) nothing is done.
void setup_app_store_runtime(const Services& services, const StepReporter& reporter);

}  // namespace quorvel
