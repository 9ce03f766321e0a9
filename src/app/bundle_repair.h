// The start-up repair of installed plug-in bundles. An earlier release left per-architecture
// binary folders inside the bundles, and DaVinci Resolve loads the old binary from them in
// preference to the current one; removing them, or failing that clearing Resolve's plug-in cache
// once, gets the current binary loaded. The one-time clear is recorded by a marker file in
// "{Application Support}/Quorvel Plugin Manager".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/paths.h"

namespace quorvel {

// "{Application Support}/Quorvel Plugin Manager/ofx_cache_cleared_0.1.14"; none without a home.
std::optional<std::filesystem::path> repair_marker_path(const Paths& paths);

// True when a stale folder was removed or the cache was cleared by this call. `clear_cache`
// answers whether it changed the cache; never fails.
bool repair_bundle(const Paths& paths, const std::function<bool()>& clear_cache);

}  // namespace quorvel
