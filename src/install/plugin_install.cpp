#include "install/plugin_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/releases.h"
#include "install/install_error.h"
#include "install/ofx_cache.h"
#include "platform/file_download.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/labels.h"
#include "platform/manager_lock.h"
#include "platform/marked_folders.h"
#include "platform/process.h"
#include "platform/quoting.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/zip_read.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using Kind = InstallError::Kind;

constexpr const char* kStepName = "install_pro";
constexpr const char* kDisplayName = "Quorvel";
constexpr const char* kNoBundle = "No .ofx.bundle found in the download.";
constexpr std::string_view kBundleSuffix = ".ofx.bundle";
// What the release ZIP's name carries while it downloads.
constexpr std::string_view kPartialSuffix = ".download";
constexpr const char* kInstallLockName = "plugin-install.lock";
constexpr const char* kPromptFailed = "authorization was cancelled or failed";
constexpr const char* kWritableProbe = ".qv_writable_probe";
constexpr int kMaxBundleDepth = 4;
constexpr const char* kUnpackPrefix = "extracted-";
// What follows the bundle's name in the names of the swap's two folders beside it.
constexpr const char* kIncoming = "incoming";
constexpr const char* kOld = "old";
constexpr size_t kUnpackBufferSize = 256 * 1024;

// Whether the sweep runs for an install that holds the install lock.
enum class InstallLock { Held, NotHeld };

// One plug-in install at a time in one home, across processes: the installs share the work
// folder's names and the swap beside the installed bundle. A start-up's sweep that holds it for a
// moment is waited for.
Result<UniqueFd> lock_plugin_install(const Paths& paths, const Sleeper& sleep) {
  return lock_manager_job(paths, kInstallLockName, kPluginInstallBusy, sleep);
}

InstallError failure(Kind kind, std::string text = {}) {
  InstallError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A real folder at `path`, not a link to one.
bool is_folder_itself(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The work folder, created when missing. A root-run copy reads from below it, so it must be this
// user's own real folder, not one that someone else made (or linked) first.
Result<fs::path> prepare_work_dir(const Paths& paths) {
  fs::path work = temp_work_dir(paths);
  if (auto made = create_dirs(work); !made) return made.error();
  auto own = is_own_folder(work);
  if (!own) return own.error();
  if (!*own) {
    return Error{"io", "The work folder " + lossy_utf8(work.native()) +
                           " is not this user's own folder. Remove it and try again."};
  }
  return work;
}

// The cap on what one release unpacks to, and what its unpacking has written so far.
struct UnpackBudget {
  uint64_t limit;
  uint64_t written = 0;
};

InstallError unpacks_too_large(uint64_t limit) {
  return failure(Kind::Unpack, zip_cap_refusal(zip_size_error::kTooLarge, ZipUnpackCap{limit}));
}

// Writes one file entry as a new plain file (0666 before the umask); the entry's stored mode,
// link type included, is not carried over. The entry is read no further than its stated size,
// and every byte counts against the budget.
std::optional<InstallError> write_entry(zip_t* archive, zip_uint64_t index, uint64_t stated,
                                        const fs::path& out, std::vector<char>& buffer,
                                        UnpackBudget& budget) {
  ZipEntryPtr entry(zip_fopen_index(archive, index, 0));
  if (!entry) return failure(Kind::Unpack, zip_error_strerror(zip_get_error(archive)));
  UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return failure(Kind::Other, system_error_text(errno));
  uint64_t entry_bytes = 0;
  for (;;) {
    auto piece = read_within_stated(entry.get(), buffer, stated, entry_bytes);
    if (!piece && piece.error().code == zip_size_error::kPastStated) {
      return failure(Kind::Unpack,
                     "the download is damaged (a file in it holds more than its stated size)");
    }
    if (!piece) return failure(Kind::Unpack, piece.error().message);
    if (*piece == 0) break;
    budget.written += *piece;
    if (budget.written > budget.limit) return unpacks_too_large(budget.limit);
    if (int error = write_all(file.get(), std::string_view(buffer.data(), *piece)); error != 0) {
      return failure(Kind::Other, system_error_text(error));
    }
  }
  if (::close(file.release()) != 0) return failure(Kind::Other, system_error_text(errno));
  return std::nullopt;
}

// The release holds a plug-in bundle, but another vendor's: installing it would replace that
// vendor's own copy in the plug-in folder.
std::string not_our_bundle(const fs::path& bundle) {
  return "The download holds no Quorvel plug-in, only " +
         display_name(lossy_utf8(bundle.filename().native())) +
         ", which is another vendor's. Nothing was installed; try again later or contact support.";
}

// The release holds one of our bundles, but not the Pro plug-in's: the version recorded for the
// Pro plug-in would stand for a bundle that is not there.
std::string not_the_pro_bundle(const fs::path& bundle) {
  return "The download holds " + display_name(lossy_utf8(bundle.filename().native())) +
         ", not the Quorvel Pro plug-in. Nothing was installed; try again later or contact "
         "support.";
}

std::string not_noted(const Error& why) {
  return "Nothing was installed: the install could not note what it was about to do (" +
         why.message + "). Is the disk full? Make room, then try again.";
}

// The note of the swap stays, so the card names this version now and after a restart, and the
// record is written at the next start or save that succeeds.
std::string not_recorded(const std::string& version, const Error& why) {
  return std::string(kDisplayName) + " " + display_name(version) +
         " was installed but could not be recorded (" + why.message +
         "). Quorvel Plugin Manager records it once it can, at the latest when it next starts.";
}

std::string zip_name(const std::string& version) {
  return std::string(kDisplayName) + "-" + (is_safe_label(version) ? version : "latest") + ".zip";
}

std::string download_failure_text(const Error& error) {
  if (error.code == download_error::kStatus) {
    return "the server answered with " + error.message + " instead of the file";
  }
  return error.message;
}

// Both names of the release ZIP lie in our own work folder, so whatever stands at one of them (an
// earlier run's leftover, a folder, a link, a FIFO) is ours to clear: it is removed as itself,
// never what it leads to.
std::optional<InstallError> clear_work_name(const fs::path& path) {
  auto removed = remove_entry(path);
  if (removed) return std::nullopt;
  return failure(Kind::Other, "Something at " + display_name(lossy_utf8(path.native())) +
                                  " is in the way of the download and could not be removed (" +
                                  removed.error().message + "). Remove it and try again.");
}

// Downloads the release next to its final name and moves it there only once it is whole and its
// checksum (when the offer gives one) holds, so a file that fails verification is never left under
// the ZIP's name.
std::optional<InstallError> fetch_verified_zip(const HttpSettings& http, const DownloadInfo& offer,
                                               const fs::path& zip,
                                               const PluginInstallOptions& options) {
  fs::path partial = zip;
  partial += kPartialSuffix;
  auto discard = [&](InstallError error) {
    ::unlink(partial.c_str());
    return error;
  };
  if (auto error = clear_work_name(partial)) return error;
  HttpRequest request;
  request.url = offer.download_url;
  PieceObserver on_piece;
  if (options.reached) {
    on_piece = [&, told = false](std::string_view, const FileDownload&) mutable {
      if (!std::exchange(told, true)) options.reached("downloading");
    };
  }
  if (auto fetched = download_to_file(HttpClient(http), request, partial, on_piece,
                                      DownloadCap{offer.file_size, kFileDownloadLimit});
      !fetched) {
    return discard(failure(Kind::Download, download_failure_text(fetched.error())));
  }
  // A release may come without a checksum; it then arrives over the download's own transport
  // checks only, as the backend intends.
  if (!offer.sha256.empty()) {
    auto digest = file_sha256_hex(partial);
    if (!digest) return discard(failure(Kind::Other, digest.error().message));
    if (!sha256_equal(*digest, offer.sha256)) {
      InstallError mismatch = failure(Kind::ChecksumMismatch);
      mismatch.expected = offer.sha256;
      mismatch.got = *digest;
      return discard(mismatch);
    }
  }
  // The rename replaces a file or a link at the ZIP's name as itself; only a folder stands in its
  // way.
  if (is_folder_itself(zip)) {
    if (auto error = clear_work_name(zip)) return discard(*error);
  }
  if (::rename(partial.c_str(), zip.c_str()) != 0) {
    return discard(failure(Kind::Other, system_error_text(errno)));
  }
  return std::nullopt;
}

// ".{name}": the bundle's name, hidden.
std::string hidden_sibling_name(const fs::path& destination) {
  std::string name = ".";
  name += destination.filename().native();
  return name;
}

// ".{name}.{what}-XXXXXX" beside the destination: hidden, and no "*.ofx.bundle" name that Resolve
// would load.
std::string sibling_prefix(const fs::path& destination, const char* what) {
  std::string prefix = hidden_sibling_name(destination);
  prefix += '.';
  prefix += what;
  prefix += '-';
  return prefix;
}

// Whether a file can be made in the installed bundle: the test the direct copy hangs on. The probe
// gets a fresh name of its own, so a file or link someone left under the probe's name (perhaps in
// the folder a linked bundle points at) is neither written through nor removed.
bool probe_bundle_is_writable(const fs::path& destination) {
  if (!is_folder(destination)) return false;
  auto probe = create_unique_file(destination, kWritableProbe);
  if (!probe) return false;
  probe->first.reset();
  ::unlink(probe->second.c_str());
  return true;
}

// The bundle whose swap made the folder `name` beside it: ".{bundle}.{what}-XXXXXX", for one of our
// bundles only; none for any other name.
std::optional<std::string> swap_folder_bundle(std::string_view name, std::string_view what) {
  constexpr size_t kUniqueLength = 6;
  if (name.size() <= kUniqueLength || !name.starts_with('.')) return std::nullopt;
  std::string_view prefix = name.substr(0, name.size() - kUniqueLength);
  std::string tail = "." + std::string(what) + "-";
  if (!prefix.ends_with(tail) || !is_unique_name(name, prefix)) return std::nullopt;
  std::string bundle(prefix.substr(1, prefix.size() - 1 - tail.size()));
  if (!is_quorvel_bundle_name(bundle)) return std::nullopt;
  return bundle;
}

// What a link leads to, as written; empty when `path` is no link.
std::string link_target(const fs::path& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).native();
}

// A swap killed between its two renames left the installed bundle only under its old- name: that
// copy goes back in place, where nothing stands now, rather than with the rest. The installed
// bundle may be a link the user made (to a build of their own); it comes back as the link, and
// only a link whose mark names where it leads, as the swap noted it there: a lookalike's forged
// mark does not. Once the bundle's place is taken, such a link has done its work and goes as
// itself.
void put_back_moved_aside(const fs::path& moved) {
  auto bundle = swap_folder_bundle(moved.filename().native(), kOld);
  if (!bundle) return;
  struct stat info {};
  if (::lstat(moved.c_str(), &info) != 0) return;
  bool link = S_ISLNK(info.st_mode);
  if (link) {
    std::string target = link_target(moved);
    if (target.empty() || read_mark_note(moved) != target) return;
  }
  int error = rename_no_replace(moved, moved.parent_path() / *bundle);
  if (link && (error == EEXIST || error == ENOTEMPTY)) ::unlink(moved.c_str());
}

// The old copy of a swap that is done, under its marked old- name: it goes once the new version is
// recorded, which is quick, while its removal may take seconds. Empty after the administrator's
// copy, whose script removes it.
struct Swapped {
  MarkedFolder old_copy;
};
enum class DirectCopy { NotApplied };
using DirectCopyOutcome = std::variant<Swapped, DirectCopy, InstallError>;

// Copies the bundle beside the installed one and swaps the two by rename, so the installed bundle
// stays whole until the new copy is complete, and a destination that is a link is replaced as a
// link (its target is never emptied). Both folders of the swap carry their marks, so the sweep
// takes what a killed run leaves of them. Whatever goes wrong but a ditto that cannot start leaves
// the work to the administrator copy. The old copy is handed back, not removed.
DirectCopyOutcome copy_directly(const PluginInstallOptions& options, const fs::path& bundle,
                                const fs::path& destination) {
  bool writable = options.bundle_is_writable ? options.bundle_is_writable(destination)
                                             : probe_bundle_is_writable(destination);
  if (!writable) return DirectCopy::NotApplied;
  fs::path plugins = destination.parent_path();
  auto staging = make_marked_folder(plugins, sibling_prefix(destination, kIncoming));
  if (!staging) return DirectCopy::NotApplied;
  struct stat installed {};
  if (::stat(destination.c_str(), &installed) == 0) {
    ::chmod(staging->path().c_str(), installed.st_mode & 0777);
  }

  ProcessSpec spec;
  spec.argv = {"ditto", bundle.string(), staging->path().string()};
  auto ditto = run_process(spec);
  if (!ditto) return failure(Kind::Other, ditto.error().message);
  if (!ditto->succeeded()) return DirectCopy::NotApplied;

  auto old = claim_marked_name(plugins, sibling_prefix(destination, kOld));
  if (!old) return DirectCopy::NotApplied;
  // A linked bundle moves aside as the link: its mark says where it leads, so that a sweep after a
  // kill puts back this link and no lookalike.
  if (std::string target = link_target(destination); !target.empty() && !old->note(target)) {
    return DirectCopy::NotApplied;
  }
  if (::rename(destination.c_str(), old->path().c_str()) != 0) return DirectCopy::NotApplied;
  if (options.reached) options.reached("moved_aside");
  if (::rename(staging->path().c_str(), destination.c_str()) != 0) {
    ::rename(old->path().c_str(), destination.c_str());
    return DirectCopy::NotApplied;
  }
  sync_folder(plugins);
  return Swapped{std::move(*old)};
}

std::string user_name() {
  const char* user = std::getenv("USER");
  if (!user || !is_valid_utf8(user)) return "nobody";
  return user;
}

std::optional<InstallError> copy_as_administrator(const Paths& paths, const fs::path& bundle,
                                                  const fs::path& destination) {
  std::string script = admin_copy_script(paths, bundle, destination, user_name());
  ProcessSpec spec;
  spec.argv = {
      "osascript", "-e",
      "do shell script \"" + applescript_escape(script) + "\" with administrator privileges"};
  auto run = run_process(spec);
  if (!run) return failure(Kind::Admin, run.error().message);
  if (!run->succeeded()) return failure(Kind::Admin, kPromptFailed);
  return std::nullopt;
}

using CopyOutcome = std::variant<Swapped, InstallError>;

CopyOutcome copy_bundle(const Paths& paths, const PluginInstallOptions& options,
                        const fs::path& bundle, const fs::path& destination) {
  auto direct = copy_directly(options, bundle, destination);
  if (auto* error = std::get_if<InstallError>(&direct)) return *error;
  if (auto* swapped = std::get_if<Swapped>(&direct)) return std::move(*swapped);
  if (auto error = copy_as_administrator(paths, bundle, destination)) return *error;
  return Swapped{};
}

// Whether `name` is one that a download of the release ZIP writes into ("{zip}.download").
bool is_partial_zip_name(std::string_view name) {
  constexpr std::string_view kHead = "Quorvel-";
  constexpr std::string_view kTail = ".zip.download";
  if (name.size() <= kHead.size() + kTail.size() || !name.starts_with(kHead) ||
      !name.ends_with(kTail)) {
    return false;
  }
  std::string version(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()));
  return zip_name(version) + std::string(kPartialSuffix) == name;
}

// A download that a killed run left: a plain file of this user's under a partial ZIP's name. A
// link, a folder or anyone else's file there stays; the install clears the name as itself when
// it needs it.
bool is_left_download(const fs::path& path, const std::string& name) {
  struct stat info {};
  return is_partial_zip_name(name) && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_uid == ::geteuid();
}

// The downloads that killed runs left in the work folder. A live install's download carries no
// mark of its own: the install lock says whether one is live. An install sweeps while it holds
// the lock, so none is; any other sweep takes the lock as a tidy for the moment of the removal
// (an install that meets it waits), only when there is something to remove, and leaves everything
// while another holds it.
void remove_left_downloads(const Paths& paths, const fs::path& work, InstallLock lock) {
  UniqueFd held;
  if (lock == InstallLock::NotHeld) {
    auto names = names_in(work);
    if (!names || std::none_of(names->begin(), names->end(), is_partial_zip_name)) return;
    // Without a home folder there is no lock to meet another install at: nothing goes.
    held = lock_manager_tidy(paths, kInstallLockName);
    if (!held) return;
  }
  remove_entries_if(work, is_left_download);
}

bool is_swap_folder_name(std::string_view name) {
  return swap_folder_bundle(name, kIncoming) || swap_folder_bundle(name, kOld);
}

void sweep_leftovers(const Paths& paths, InstallLock lock) {
  fs::path work = temp_work_dir(paths);
  if (auto own = is_own_folder(work); own && *own) {
    sweep_marked_folders(work,
                         [](std::string_view name) { return is_unique_name(name, kUnpackPrefix); });
    remove_left_downloads(paths, work, lock);
  }
  sweep_marked_folders(ofx_plugins_dir(paths), is_swap_folder_name, put_back_moved_aside);
}

// The name under which the administrator's script sets the installed bundle aside, and its copy's
// name before the swap: fixed, as the script's own, and unlike the direct copy's (which carry a
// random tail and a mark), so neither sweep takes the other's.
fs::path admin_aside_path(const fs::path& destination) {
  return destination.parent_path() / (hidden_sibling_name(destination) + ".old");
}
fs::path admin_incoming_path(const fs::path& destination) {
  return destination.parent_path() / (hidden_sibling_name(destination) + ".incoming");
}

// Whether a copy of the bundle at `place` is set aside: by a direct swap (under a marked old-
// name) or by the administrator's script.
bool copy_set_aside(const fs::path& place) {
  struct stat info {};
  if (::lstat(admin_aside_path(place).c_str(), &info) == 0) return true;
  auto names = names_in(place.parent_path());
  if (!names) return true;  // nothing can be said: as if one were
  std::string bundle = place.filename().native();
  return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    fs::path mark = place.parent_path() / (name + std::string(kFolderMarkSuffix));
    return swap_folder_bundle(name, kOld) == bundle && ::lstat(mark.c_str(), &info) == 0;
  });
}

// Notes the swap before anything in the plug-ins folder changes; a note that cannot be written
// stops the install here.
std::optional<InstallError> note_swap(const PluginInstallOptions& options,
                                      const fs::path& destination, const std::string& version) {
  if (!options.note_swap) return std::nullopt;
  if (options.reached) options.reached("noting");
  if (auto noted = options.note_swap(destination, version); !noted) {
    return failure(Kind::Other, not_noted(noted.error()));
  }
  return std::nullopt;
}

// Everything after the release is known, up to the installed copy.
std::variant<Swapped, InstallError> install_offer(Services& services,
                                                  const PluginInstallOptions& options,
                                                  const DownloadInfo& offer) {
  auto work = prepare_work_dir(services.paths);
  if (!work) return failure(Kind::Other, work.error().message);
  sweep_leftovers(services.paths, InstallLock::Held);
  fs::path zip = *work / zip_name(offer.version);
  if (auto error = fetch_verified_zip(services.http, offer, zip, options)) return *error;

  // The administrator's copy reads the bundle from here as root, so nobody else may write here.
  auto unpacked = make_marked_folder(*work, kUnpackPrefix);
  if (!unpacked) return failure(Kind::Other, unpacked.error().message);
  if (auto error = unpack_plugin_zip(zip, unpacked->path(), options.unpack_cap)) return *error;
  std::optional<fs::path> other;
  auto bundle = find_ofx_bundle(unpacked->path(), 0, &other, kProBundleName);
  if (!bundle && other && is_quorvel_bundle_name(other->filename().native())) {
    return failure(Kind::Other, not_the_pro_bundle(*other));
  }
  if (!bundle && other) return failure(Kind::Other, not_our_bundle(*other));
  if (!bundle) return failure(Kind::Other, kNoBundle);

  services.emit_step(kStepName, "running", "Installing (admin)\u2026");
  if (resolve_is_running()) return failure(Kind::ResolveOpen);
  fs::path destination = ofx_plugins_dir(services.paths) / bundle->filename();
  if (auto error = note_swap(options, destination, offer.version)) return *error;
  auto copied = copy_bundle(services.paths, options, *bundle, destination);
  // Whatever a failure left in place, the record follows it.
  if (std::holds_alternative<InstallError>(copied) && options.settle_swap) options.settle_swap();
  return copied;
}

}  // namespace

void remove_plugin_leftovers(const Paths& paths) { sweep_leftovers(paths, InstallLock::NotHeld); }

void put_back_plugin_swaps(const Paths& paths) {
  salvage_marked_folders(ofx_plugins_dir(paths), is_swap_folder_name, put_back_moved_aside);
}

std::optional<fs::path> plugin_swap_note_path(const Paths& paths) {
  auto own = paths.manager_support();
  if (!own) return std::nullopt;
  return *own / kPluginSwapNoteName;
}

Result<void> write_plugin_swap_note(const Paths& paths, const fs::path& place,
                                    const std::string& version) {
  auto note = plugin_swap_note_path(paths);
  if (!note) return success();  // no home folder: no record to follow the swap either
  if (auto made = create_dirs(note->parent_path()); !made) return made;
  struct stat info {};
  bool empty = ::lstat(place.c_str(), &info) != 0;
  fs::path replaces = empty ? admin_aside_path(place) : place;
  return write_swap_note(*note, replaces,
                         {{"bundle", place.filename().native()}, {"version", version}});
}

std::optional<PendingPluginSwap> pending_plugin_swap(const Paths& paths) {
  auto path = plugin_swap_note_path(paths);
  if (!path) return std::nullopt;
  auto note = read_swap_note(*path);
  if (!note || !note->record.is_object()) return std::nullopt;
  auto bundle = note->record.find("bundle");
  auto version = note->record.find("version");
  if (bundle == note->record.end() || version == note->record.end() || !bundle->is_string() ||
      !version->is_string() || *bundle != kProBundleName) {
    return std::nullopt;
  }
  fs::path place = ofx_plugins_dir(paths) / bundle->get<std::string>();
  SwapOutcome outcome = swap_outcome(*note, place);
  // Nothing in place and nothing to put back there: the new copy never arrived.
  if (outcome == SwapOutcome::Unsettled && !copy_set_aside(place)) outcome = SwapOutcome::NotDone;
  return PendingPluginSwap{bundle->get<std::string>(), version->get<std::string>(), outcome};
}

Result<void> remove_plugin_swap_note(const Paths& paths) {
  auto note = plugin_swap_note_path(paths);
  if (!note) return success();
  return remove_swap_note(*note);
}

bool plugin_install_running(const Paths& paths) {
  return manager_lock_held(paths, kInstallLockName);
}

std::string install_error_message(const InstallError& error) {
  switch (error.kind) {
    case Kind::ResolveOpen:
      return "DaVinci Resolve is open. Please quit Resolve fully, then try again.";
    case Kind::Download:
      return "Download failed: " + error.text;
    case Kind::ChecksumMismatch:
      // The expected value is the server's text, of any length.
      return "Downloaded file failed verification (sha256 " + error.got +
             " != " + display_name(error.expected) + ").";
    case Kind::Unpack:
      return "Could not unpack the plugin: " + error.text;
    case Kind::Admin:
      return "Install (admin) step failed: " + error.text;
    case Kind::Other:
      break;
  }
  return error.text;
}

fs::path temp_work_dir(const Paths& paths) { return paths.temp / "QuorvelManager"; }

std::optional<fs::path> find_ofx_bundle(const fs::path& folder, int depth,
                                        std::optional<fs::path>* other, std::string_view wanted) {
  if (depth > kMaxBundleDepth) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_folder(it->path())) continue;
    std::string name = it->path().filename().native();
    if (!ends_with(name, kBundleSuffix)) {
      folders.push_back(it->path());
    } else if (is_valid_utf8(name) && is_quorvel_bundle_name(name) &&
               (wanted.empty() || name == wanted)) {
      return it->path();
    } else if (other && !*other) {
      *other = it->path();
    }
  }
  for (const auto& sub : folders) {
    if (auto found = find_ofx_bundle(sub, depth + 1, other, wanted)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> enclosed_entry_path(std::string_view name) {
  auto relative = enclosed_path(name);
  if (!relative || relative->empty()) return std::nullopt;
  return relative;
}

std::optional<InstallError> unpack_plugin_zip(const fs::path& zip, const fs::path& into,
                                              const ZipUnpackCap& cap) {
  UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(Kind::Other, system_error_text(errno));
  int code = 0;
  ZipArchivePtr archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) return failure(Kind::Unpack, zip_error_text(code));
  fd.release();  // the archive owns it now

  auto stated = zip_stated_sizes(archive.get(), cap);
  if (!stated && (stated.error().code == zip_size_error::kTooMany ||
                  stated.error().code == zip_size_error::kTooLarge)) {
    return failure(Kind::Unpack, zip_cap_refusal(stated.error().code, cap));
  }
  if (!stated) return failure(Kind::Unpack, stated.error().message);
  UnpackBudget budget{cap.bytes};
  std::vector<char> buffer(kUnpackBufferSize);
  for (size_t i = 0; i < stated->size(); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return failure(Kind::Unpack, zip_error_strerror(zip_get_error(archive.get())));
    std::string_view name(raw);
    // A name that is absolute or climbs out is passed over; the rest of the release still
    // unpacks, and nothing is ever written outside `into`.
    auto relative = enclosed_entry_path(name);
    if (!relative) continue;
    fs::path out = into / *relative;
    if (ends_with(name, "/")) {
      if (auto made = create_dirs(out); !made) return failure(Kind::Other, made.error().message);
      continue;
    }
    if (auto made = create_dirs(out.parent_path()); !made) {
      return failure(Kind::Other, made.error().message);
    }
    if (auto error = write_entry(archive.get(), index, (*stated)[i], out, buffer, budget)) {
      return error;
    }
  }
  return std::nullopt;
}

std::string admin_copy_script(const Paths& paths, const fs::path& bundle,
                              const fs::path& destination, const std::string& user) {
  fs::path plugins = destination.parent_path();
  fs::path staging = admin_incoming_path(destination);
  fs::path aside = admin_aside_path(destination);
  fs::path data = paths.system("/Library/Application Support/Quorvel");
  // "Something stands at" a name, a link as itself (test -e follows links, test -h does not).
  auto stands = [](const fs::path& path) {
    return "{ " + shell_command("test -e", {path}) + " || " + shell_command("test -h", {path}) +
           "; }";
  };
  return shell_all({
      shell_command("mkdir -p", {plugins}),
      // A cut run set the installed bundle aside and never moved a copy in: it goes back.
      "{ " + stands(destination) + " || ! " + stands(aside) + " || " +
          shell_command("mv", {aside, destination}) + "; }",
      shell_command("rm -rf", {staging, aside}),
      shell_command("ditto", {bundle, staging}),
      "{ ! " + stands(destination) + " || " + shell_command("mv", {destination, aside}) + "; }",
      shell_command("mv", {staging, destination}),
      shell_command("rm -rf", {aside}),
      shell_command("mkdir -p", {data}),
      shell_command("chown", {user, data}),
  });
}

Result<PluginInstallOutcome> install_plugin_bundle(Services& services,
                                                   const PluginInstallOptions& options) {
  auto fail = [](const InstallError& error) -> Result<PluginInstallOutcome> {
    return local_error(install_error_message(error));
  };
  if (resolve_is_running()) return fail(failure(Kind::ResolveOpen));
  auto install_lock = lock_plugin_install(services.paths, services.sleep);
  if (!install_lock && install_lock.error().code == kLockHeld) {
    return fail(failure(Kind::Other, install_lock.error().message));
  }
  if (!install_lock) {
    return fail(failure(Kind::Other, "The plugin install could not start: " +
                                         ending_sentence(install_lock.error().message)));
  }
  services.emit_step(kStepName, "running", std::string("Downloading ") + kDisplayName + "\u2026");

  auto offer = get_download(services.http, kProProduct);
  if (!offer) {
    if (offer.error().code != "release_not_found") return offer.error();
    services.emit_step(kStepName, "skip", offer.error().message);
    return PluginInstallOutcome::Skipped;
  }
  auto installed = install_offer(services, options, *offer);
  if (auto* error = std::get_if<InstallError>(&installed)) return fail(*error);
  if (options.reached) options.reached("swapped");

  // The step ends well only once the version is recorded, and the user must learn why it is not.
  // The old copy goes after the record: its removal may take seconds.
  if (options.record_version) {
    if (auto recorded = options.record_version(offer->version); !recorded) {
      return Error{kPluginNotRecorded, not_recorded(offer->version, recorded.error())};
    }
  }
  if (options.reached) options.reached("recorded");
  std::get<Swapped>(installed).old_copy.remove();
  services.emit_step(
      kStepName, "ok",
      std::string(kDisplayName) + " " + display_name(offer->version) + " installed.");
  return PluginInstallOutcome::Installed;
}

}  // namespace quorvel
