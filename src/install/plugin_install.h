// The plug-in bundle install: fetches the Pro plug-in's release ZIP into the temporary work folder,
// checks it, unpacks it into a private folder of its own and copies the bundle into the system OFX
// plug-in folder, directly when the installed bundle is writable and otherwise through the
// administrator prompt. This unit owns "{temp}/QuorvelManager" and the installed bundle; it takes
// the plug-in install lock ("plugin-install.lock" in the manager's folder, one install at a time
// across processes) and the locks on the marks of its own work folders (see
// remove_plugin_leftovers), and the caller records the installed version. Called by the app's
// install command and, for the sweep, by start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/services.h"
#include "platform/zip_read.h"

namespace quorvel {

struct InstallError {
  enum class Kind { ResolveOpen, Download, ChecksumMismatch, Unpack, Admin, Other };
  Kind kind = Kind::Other;
  std::string text;      // the cause's text, or the finished text of Other
  std::string expected;  // ChecksumMismatch only
  std::string got;       // ChecksumMismatch only
};

// The user's sentence for a failed install.
std::string install_error_message(const InstallError& error);

// "{temp}/QuorvelManager".
std::filesystem::path temp_work_dir(const Paths& paths);

// The first of our bundle folders (is_quorvel_bundle_name) within `folder` and four levels below
// it: a folder's own entries, in listing order, before any of its sub-folders. Another vendor's
// "*.ofx.bundle" is passed over, and not searched inside (a bundle's content is that vendor's); the
// first one met is told in `other`, when given, so the caller can say what the release held.
std::optional<std::filesystem::path> find_ofx_bundle(
    const std::filesystem::path& folder, int depth = 0,
    std::optional<std::filesystem::path>* other = nullptr);

// An archive entry's name as a path inside the unpack folder, "." and ".." pieces resolved; none
// when it is absolute, holds a NUL byte, names the folder itself or leads out of it at any point.
std::optional<std::filesystem::path> enclosed_entry_path(std::string_view name);

// A plug-in bundle is a few megabytes in at most a few thousand files and folders; a release that
// unpacks to more (the folders its entries make included) is broken or hostile.
inline constexpr uint64_t kPluginUnpackLimit = uint64_t{2} << 30;
inline constexpr uint64_t kPluginEntryLimit = 100'000;
inline constexpr ZipUnpackCap kPluginUnpackCap{kPluginUnpackLimit, kPluginEntryLimit,
                                               kFileSystemBlock};

// Unpacks the release ZIP into `into`, an existing folder of ours, entry by entry in archive order:
// an entry without an enclosed name is skipped, folders get mode 0777 and files 0666 (the umask
// applies; stored permissions are not applied, and a link entry becomes a plain file holding its
// target). An unreadable archive or entry is `Unpack`; a folder or file that cannot be created or
// written is `Other` with the system's text. An archive that `cap` refuses (too many entries and
// folders made on the way to them, or more bytes in all than it allows) is `Unpack` before
// anything is written; an entry that inflates past its stated size, or the bytes written past the
// cap, stop there as `Unpack`, leaving what was written for the caller to remove.
std::optional<InstallError> unpack_plugin_zip(const std::filesystem::path& zip,
                                              const std::filesystem::path& into,
                                              const ZipUnpackCap& cap = kPluginUnpackCap);

enum class PluginInstallOutcome { Installed, Skipped };

// The refusal when another process of this program (another window, the development server) holds
// the plug-in install lock.
inline constexpr const char* kPluginInstallBusy =
    "Another Quorvel Plugin Manager window is installing the plugin right now. Wait for it to "
    "finish, then try again.";

// The error code of an install whose bundle is in place but whose version could not be recorded:
// the caller keeps the version it set (the bundle on disk is that version) and the user reads
// that it is not recorded.
inline constexpr const char* kPluginNotRecorded = "not_recorded";

// What one install needs from the units above this one: where the installed version goes once the
// copy succeeded (the caller holds the state), and whether it could be kept there.
struct PluginInstallOptions {
  std::function<Result<void>(const std::string& version)> record_version;
  // Whether the installed bundle can be replaced without the administrator; empty means a probe
  // file is made in it. A test stands in for a bundle that only the administrator can write.
  std::function<bool(const std::filesystem::path& destination)> bundle_is_writable;
  // The most the release ZIP may unpack to; a test sets a small one.
  ZipUnpackCap unpack_cap = kPluginUnpackCap;
  // Told when the install passes a point where a test pauses or kills it: "downloading", the
  // first piece of the release ZIP written to its partial file; "moved_aside", the installed
  // bundle under its old- name beside the new copy, which is not yet in its place.
  std::function<void(std::string_view point)> reached;
};

// The plug-in step of the install command: sends the "install_pro" step events (never "error") and
// answers Installed, Skipped (no release published) or the error the user reads (code "local",
// get-download's own, or kPluginNotRecorded once the bundle is copied but its version could not
// be recorded: then no "ok" step is sent, and the sentence says what is installed and why it is
// not recorded). Holds the plug-in install lock from before the release is asked for
// until the version is recorded; while another install holds it, answers kPluginInstallBusy at
// once, having sent nothing and touched nothing (a sweep that holds it for a moment, start-up's,
// is waited for). Only one of our bundles (is_quorvel_bundle_name) is ever installed: a release
// holding none fails before the plug-in folder is touched.
Result<PluginInstallOutcome> install_plugin_bundle(Services& services,
                                                   const PluginInstallOptions& options);

// Removes what plug-in installs that were killed halfway left behind: the unpack folders
// ("extracted-*") in the work folder and the swap's folders (".{bundle}.incoming-*",
// ".{bundle}.old-*") beside our installed bundles, each only when it carries its mark and no live
// install, in this process or another, holds it; and the release ZIPs whose download was cut off
// ("Quorvel-{version}.zip.download", a plain file of this user's), only while no install holds the
// plug-in install lock. A swap killed between its two renames gets the old bundle put back where
// nothing stands now, a link as the link. A folder in the OFX plug-in folder that only the
// administrator may remove stays: sweeping never asks for the password. Creates nothing and never
// waits; each install sweeps first, and start-up calls it on a thread of its own.
void remove_plugin_leftovers(const Paths& paths);

// The administrator script that copies `bundle` over `destination`: the bundle is copied next to
// the destination first and swapped in only once the copy is whole, then the machine-wide data
// folder is made and given to `user`.
std::string admin_copy_script(const Paths& paths, const std::filesystem::path& bundle,
                              const std::filesystem::path& destination, const std::string& user);

}  // namespace quorvel
