// Files on disk. Folders are made with mode 0777 and files with 0666, before the umask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace quorvel {

namespace fs = std::filesystem;

// The whole file, or none when it cannot be read (missing, a folder, unreadable).
std::optional<std::string> read_file(const fs::path& path);

inline constexpr size_t kSmallFileCap = 4 * 1024 * 1024;

// One of this program's own small files (state, settings, markers, caches), where another program
// could have planted something else: only a regular file (a link to one is fine) of at most `cap`
// bytes is read. The open never waits, so a FIFO or a device reads as unreadable, as does a
// larger file; none then, as for a missing file.
std::optional<std::string> read_small_file(const fs::path& path, size_t cap = kSmallFileCap);

// Writes all of `bytes`, repeating after short or interrupted writes; answers 0 or the errno.
int write_all(int fd, std::string_view bytes);

// How a work file is opened (see open_work_file).
enum class WorkFile {
  Read,       // an existing regular file, for reading
  Append,     // an existing regular file, for appending
  CreateNew,  // a new file, created exclusively: any existing name is refused
  Replace,    // whatever stands at the name is removed (as itself, never followed), then CreateNew
};

// Error codes of open_work_file besides "io".
namespace work_file_error {
inline constexpr const char* kMissing = "missing";         // nothing at that name
inline constexpr const char* kNotRegular = "not_regular";  // a link, FIFO, device, socket or folder
inline constexpr const char* kExists = "exists";           // CreateNew, and the name is taken
inline constexpr const char* kLinked = "linked";  // a regular file that has other names as well
// This user may not open it that way: another user's file, or one made read-only.
inline constexpr const char* kRefused = "refused";
}  // namespace work_file_error

// Opens a file in a folder that someone else could have touched (the runtime folder and its work
// files, temporary folders): never through a link at the last step of the path, never blocking (a
// FIFO cannot stall the caller), and only a regular file with no other name. A hard link planted
// at a work file's name shares its bytes with a file elsewhere, perhaps the user's own, so it is
// neither appended to nor trusted. New files get mode 0666 before the umask. The descriptor is
// close-on-exec and blocking again once the file is known to be regular.
Result<UniqueFd> open_work_file(const fs::path& path, WorkFile mode);

// The length of the work file that an earlier run left at `path`, for a download to go on from;
// 0 when nothing is there. Only what open_work_file would open counts: anything else at the name
// (a link, a FIFO, a folder, a file with other names) is removed as itself, never what it leads
// to, so the download starts that file afresh.
uint64_t work_file_length(const fs::path& path);

// Writes all of `bytes` into the file that the caller has just created at `path` and holds as `fd`,
// flushes it to disk (so a full disk is met here, not after the caller has answered success) and
// closes it. When any of that fails the file is removed, as long as `path` still names it: a partly
// written file must not pass for a whole one, and whatever another has put at the name since stays.
Result<void> write_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes);

// Copies the work file `from` (opened as open_work_file opens it) to the new file `to` (created
// exclusively, so nothing planted there is written through), with its permission bits. The kernel
// makes the copy where the file system lets it: a clone that shares the blocks, or a copy inside
// the kernel; else it is read and written here. A copy that fails is removed. The error's message
// is the system's text.
Result<void> copy_work_file(const fs::path& from, const fs::path& to);

// Copies the real folder `from` to `to` (made here; nothing may stand there) with copy_work_file:
// its real folders and its regular files, each of them this program's kind of work file (no link,
// FIFO or file with other names is copied, nor followed: any fails the copy), and no more than
// `max_entries` files and folders below it. The error's message says what failed, naming the entry
// by its path below `from`.
Result<void> copy_folder(const fs::path& from, const fs::path& to, uint64_t max_entries);

// Whether `path` is this user's own real folder (a link to one is not).
Result<bool> is_own_folder(const fs::path& path);

// Removes whatever stands at `path` as itself: a link is unlinked, never followed; a folder is
// removed with its contents (links inside it are unlinked, not followed). Nothing there is fine.
Result<void> remove_entry(const fs::path& path);

// The names of the entries of `folder`; none when it cannot be listed whole.
std::optional<std::vector<std::string>> names_in(const fs::path& folder);

// Removes, each with remove_entry, the entries of `folder` that `doomed` picks by path and file
// name. The folder is listed whole before anything goes; a folder that cannot be listed, or an
// entry that cannot be removed, is left for the next sweep.
void remove_entries_if(const fs::path& folder,
                       const std::function<bool(const fs::path&, const std::string&)>& doomed);

// A new, empty file in `dir` named "{stem}", six random letters or digits and "{suffix}", created
// exclusively with `mode` (before the umask), so nothing planted there (a link, a file of the same
// name) is written through or truncated. The descriptor is open for writing.
Result<std::pair<UniqueFd, fs::path>> create_unique_file(const fs::path& dir, std::string_view stem,
                                                         std::string_view suffix = {},
                                                         mode_t mode = 0666);

// A new, empty folder in `dir` named "{stem}" and six random letters or digits, made with `mode`
// before the umask (0700: a folder nobody else may put anything in); a name that is taken is never
// used.
Result<fs::path> create_unique_folder(const fs::path& dir, std::string_view stem,
                                      mode_t mode = 0777);

// Whether `name` has the form of a name that create_unique_file (without a suffix) or
// create_unique_folder made with `stem`: the stem and six letters or digits.
bool is_unique_name(std::string_view name, std::string_view stem);

// Creates `dir` and its missing parents. The error's message is the system's text.
Result<void> create_dirs(const fs::path& dir);

// Writes `bytes` straight onto `path` (created or truncated).
Result<void> write_file(const fs::path& path, std::string_view bytes);

// For a file that must never be seen half-written: writes a temporary sibling
// "{path}.tmp-XXXXXX" (a fresh name, created exclusively and never through a link, so nothing
// planted beside `path` is written through), flushes it to disk and renames it over `path`. When
// the write or the rename fails the temporary file is removed; either way the old file stays whole
// until the new one is complete.
// The rename is flushed to disk too (sync_folder), so a step taken after it never outlives it.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes);

// Flushes the entries of `folder` (names made, renamed or removed in it) to disk; failures are
// ignored: some file systems cannot flush a folder, and nothing is lost by trying.
void sync_folder(const fs::path& folder);

struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds pause{250};
};

// A rename that DaVinci Resolve may block for a moment by holding a file: retried `attempts`
// times, `pause` apart. The error is the last attempt's.
Result<void> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep,
                               RetryPolicy policy = {});

// Moves `from` to `to` unless something stands at `to`; answers 0 or the errno (EEXIST or
// ENOTEMPTY when the name is taken). A kernel without the no-replace move (ENOSYS) or a file
// system that cannot make it (EINVAL) gets a plain rename once the name was seen free; only an
// empty folder made there in between could then be replaced.
int rename_no_replace(const fs::path& from, const fs::path& to);

// Error code of a move that never replaces, when something stands at its target.
inline constexpr const char* kNameTaken = "taken";

// Error code of a move refused because something in it is busy (EBUSY, ETXTBSY): another program,
// such as DaVinci Resolve, holds it. Any other refusal (a folder that may not be written, a
// read-only disk) is the system's own "io" error.
inline constexpr const char* kEntryBusy = "busy";

// rename_with_retry through rename_no_replace: nothing that stands at `to` is replaced, not even an
// empty folder. A taken name is not waited for: the error, at once, has the code kNameTaken; the
// last refusal for a busy entry has the code kEntryBusy.
Result<void> rename_no_replace_with_retry(const fs::path& from, const fs::path& to,
                                          const Sleeper& sleep, RetryPolicy policy = {});

// Takes the exclusive flock on `fd` without waiting (an interrupted try is tried again); answers 0,
// EWOULDBLOCK when another open of the file holds it, or the errno. The lock holds while the
// descriptor (or a copy of it) stays open and goes with it, also when the process is killed.
int try_lock_exclusive(int fd);

// Whether `path` still names the file or folder that `fd` holds (the same device and inode, the
// path not followed through a link): what was opened or locked may have been removed or replaced
// at its name in between, by a sweep of another run.
bool still_at(const fs::path& path, int fd);

// Whether each of `paths` still names what it names at this call (the same file or folder, of the
// same size and times; through a link, the link and what it leads to), or is still missing: asked
// later, it tells whether an answer made from those files still speaks of them as they are. Each
// look is an lstat or two, quick enough to ask under a lock.
std::function<bool()> entries_unchanged(std::vector<fs::path> paths);

// This user's own entry at `path`, opened (never through a link, never waiting) and locked at once:
// `kind` S_IFREG for a regular file with no other name, S_IFDIR for a real folder. An empty
// descriptor when something else stands there, or another user's, when another open holds its
// lock, or when it was gone from the name by the time it was locked.
UniqueFd lock_own_entry(const fs::path& path, mode_t kind);

// Error code of open_lock_file and try_lock_file when another open of the file holds its lock.
inline constexpr const char* kLockHeld = "held";

// The lock file at `path`, one of this program's own in a folder of its own, opened for writing
// (never written) and made when missing. The file is opened as a work file (never through a link,
// never waiting on a FIFO, a regular file with no other name); anything else at its name is
// removed as itself and the file made anew. So is a file that this user may not open for writing
// (one that a run as another user, under sudo, left) when the folder is this user's own, unless an
// open of it holds a lock in it: that run is still going, and the error's code is then kLockHeld
// with an empty message. The file itself stays for the next lock: removing it could let two
// processes lock two different files of one name.
Result<UniqueFd> open_lock_file(const fs::path& path);

// The locks on a lock file's bytes are open-file-description locks (fcntl F_OFD_*): each is held
// by one open of the file, goes with it (also when the process is killed), and conflicts with every
// other open, in this process or another. Whether one is held can be asked without taking it.

// Takes the exclusive lock on byte `byte` of `fd` (opened for writing) without waiting; answers 0,
// EAGAIN when another open holds it, or the errno.
int try_lock_byte(int fd, off_t byte);

// Whether another open of the file holds a lock on any of the `count` bytes from `first`. Asks
// without taking anything, so it never stands in anyone's way; `fd` may be opened for reading.
bool bytes_locked_by_another(int fd, off_t first, off_t count);

// open_lock_file, and the lock on its first byte taken at once. The lock holds while the answered
// descriptor stays open. Another holder (another process, or another open in this one) answers
// kLockHeld at once; the error's message is then empty.
Result<UniqueFd> try_lock_file(const fs::path& path);

// The system's text for an errno value.
std::string system_error_text(int error_number);

}  // namespace quorvel
