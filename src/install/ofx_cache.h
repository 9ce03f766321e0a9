// DaVinci Resolve and its OFX plug-in cache. This unit owns the system OFX plug-in folder and the
// maker's entries in Resolve's cache files ("OFXPluginCacheV2.xml", "OFXPluginCache.xml" in
// Resolve's Application Support folder); it takes no lock. Called by the app's bundle repair and
// install commands, and by the runtime unit for its running test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace quorvel {

// "/Library/OFX/Plugins", under the paths' root.
std::filesystem::path ofx_plugins_dir(const Paths& paths);

// Whether a bundle folder's name is one of ours: it begins with "Quorvel" and ends with
// ".ofx.bundle", byte for byte. The only bundles this program installs, repairs or sweeps beside;
// every other vendor's bundle in the plug-in folder is left as it is.
bool is_quorvel_bundle_name(std::string_view name);

// Our two bundles: the plain plug-in's and the Pro plug-in's. The version recorded for each stands
// only while its own bundle is in the plug-ins folder.
inline constexpr std::string_view kPlainBundleName = "Quorvel.ofx.bundle";
inline constexpr std::string_view kProBundleName = "QuorvelPro.ofx.bundle";

// Whether the bundle `name` (a folder, or a link to one) is in the plug-ins folder: what the state
// records as installed is installed only while it is there, since the user or a clean-up tool may
// remove it behind this program's back.
bool bundle_in_place(const Paths& paths, std::string_view name);

// True when "pgrep -i resolve" printed anything: any process whose name holds "resolve" in any
// letter case counts. A pgrep that cannot be started answers false.
bool resolve_is_running();

// The cache text without the <bundle> blocks that name one of our bundles (a line feed right after
// a dropped block goes with it); none when a "<bundle>" is never closed.
std::optional<std::string> without_quorvel_bundles(std::string_view cache_text);

// Drops our entries from Resolve's cache files, so Resolve scans the installed bundle afresh. A
// file it cannot make sense of (unreadable, not UTF-8, no "<cache" or "<bundle>", an unclosed
// block) is deleted: Resolve rebuilds it. Touches nothing while Resolve runs. True when a file was
// rewritten or deleted.
bool clear_ofx_plugin_cache(const Paths& paths);

}  // namespace quorvel
