// The plug-in bundle install: fetches the Pro plug-in's release ZIP into the temporary work folder,
// checks it, unpacks it into a private folder of its own and copies the bundle into the system OFX
// plug-in folder, directly when the installed bundle is writable and otherwise through the
// administrator prompt. This unit owns "{temp}/QuorvelManager" and the installed bundle, and the
// form of the note of a swap ("plugin-swap.json" in the manager's folder); it takes the plug-in
// install lock ("plugin-install.lock" in the manager's folder, one install at a time across
// processes) and the locks on the marks of its own work folders (see remove_plugin_leftovers).
// The caller keeps the record of the installed version, and the note beside it (see
// PluginInstallOptions). Called by the app's install command and state and, for the put-back and
// the sweep, by start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/services.h"
#include "platform/swap_note.h"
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

// The first of our bundle folders (is_quorvel_bundle_name; only the one named `wanted`, when
// given) within `folder` and four levels below it: a folder's own entries, in listing order,
// before any of its sub-folders. Any other "*.ofx.bundle" is passed over, and not searched inside
// (a bundle's content is its vendor's); the first one met is told in `other`, when given, so the
// caller can say what the release held.
std::optional<std::filesystem::path> find_ofx_bundle(
    const std::filesystem::path& folder, int depth = 0,
    std::optional<std::filesystem::path>* other = nullptr, std::string_view wanted = {});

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

// What one install needs from the units above this one, which keep the record of what is
// installed: a swap is noted before it begins, so that the record can follow whatever a kill or a
// power loss leaves in place (see write_plugin_swap_note).
struct PluginInstallOptions {
  // Before anything in the plug-ins folder changes: settles a note that an earlier install left,
  // then notes that `version` is about to go in at `place` (write_plugin_swap_note), durably, or
  // fails, and then nothing is swapped.
  std::function<Result<void>(const std::filesystem::path& place, const std::string& version)>
      note_swap;
  // Once the swap is done, before the old copy is removed: records the version and drops the note.
  // When it fails the note stays, and says what is in place.
  std::function<Result<void>(const std::string& version)> record_version;
  // When the install fails once its swap was noted: settles the note by what stands in place
  // (the administrator's script may have swapped before it failed).
  std::function<void()> settle_swap;
  // Whether the installed bundle can be replaced without the administrator; empty means a probe
  // file is made in it. A test stands in for a bundle that only the administrator can write.
  std::function<bool(const std::filesystem::path& destination)> bundle_is_writable;
  // The most the release ZIP may unpack to; a test sets a small one.
  ZipUnpackCap unpack_cap = kPluginUnpackCap;
  // Told when the install passes a point where a test pauses or kills it: "downloading", the
  // first piece of the release ZIP written to its partial file; "noting", right before the swap is
  // noted; "moved_aside", the installed bundle under its old- name beside the new copy, which is
  // not yet in its place; "swapped", the new copy in place, its version not yet recorded;
  // "recorded", the version recorded, the old copy not yet removed.
  std::function<void(std::string_view point)> reached;
};

// The plug-in step of the install command: sends the "install_pro" step events (never "error") and
// answers Installed, Skipped (no release published) or the error the user reads (code "local",
// get-download's own, or kPluginNotRecorded once the bundle is copied but its version could not
// be recorded: then no "ok" step is sent, and the sentence says what is installed and why it is
// not recorded). Holds the plug-in install lock from before the release is asked for
// until the version is recorded; while another install holds it, answers kPluginInstallBusy at
// once, having sent nothing and touched nothing (a sweep that holds it for a moment, start-up's,
// is waited for). Only the Pro plug-in's bundle (kProBundleName) is ever installed: a release
// holding none fails before the plug-in folder is touched, as does a swap that cannot be noted.
// The installed bundle's old copy is removed only once the new version is recorded.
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

// Of remove_plugin_leftovers, only what must come before the installed versions are read: a swap
// killed between its two renames gets the old bundle put back. A few renames; removes nothing.
void put_back_plugin_swaps(const Paths& paths);

inline constexpr const char* kPluginSwapNoteName = "plugin-swap.json";

// The note of a plug-in swap: "{manager folder}/plugin-swap.json"; none without a home folder.
std::optional<std::filesystem::path> plugin_swap_note_path(const Paths& paths);

// Notes, durably, that `version` is about to go in at `place`, one of our bundles in the plug-ins
// folder, replacing what stands there; where nothing does, replacing the copy that a cut run of
// the administrator's script left aside, which the script puts back before it swaps. Replaces an
// older note: the caller settles that first, under the record's lock.
Result<void> write_plugin_swap_note(const Paths& paths, const std::filesystem::path& place,
                                    const std::string& version);

// A noted swap, and what the plug-ins folder says of it now.
struct PendingPluginSwap {
  std::string bundle;   // the bundle's name: the Pro plug-in's, the only one installed
  std::string version;  // the version that goes in
  // Done: the new copy is in place, and the record must name its version. NotDone: what the note
  // replaces is still there, or nothing is and no copy of it is set aside anywhere: the record
  // stands. Unsettled: a copy is set aside and nothing stands in its place; a put-back or the
  // next administrator's script puts it back.
  SwapOutcome outcome;
};
std::optional<PendingPluginSwap> pending_plugin_swap(const Paths& paths);

// Drops the note, durably; nothing there is fine.
Result<void> remove_plugin_swap_note(const Paths& paths);

// Whether an install (or a sweep under its lock), in this process or another, holds the plug-in
// install lock: a note that says its swap has not happened may be that install's own.
bool plugin_install_running(const Paths& paths);

// The administrator script that copies `bundle` over `destination`. It first puts right what a
// cut run of it left under its own two names beside the destination: the installed bundle set
// aside goes back where nothing stands in its place, and is removed where something does; a
// partial copy is removed. Then the bundle is copied next to the destination, the installed one
// moved aside, the copy moved in and the old one removed, so a kill at any point leaves one whole
// bundle, in place or set aside. Then the machine-wide data folder is made and given to `user`.
std::string admin_copy_script(const Paths& paths, const std::filesystem::path& bundle,
                              const std::filesystem::path& destination, const std::string& user);

}  // namespace quorvel
