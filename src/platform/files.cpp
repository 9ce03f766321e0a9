#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace quorvel {

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

Error io_error(int error_number) { return Error{"io", system_error_text(error_number)}; }

constexpr size_t kRandomLength = 6;

std::string random_letters() {
  static const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[kRandomLength] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& byte : random) byte = static_cast<unsigned char>(now >>= 5);
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += letters[byte % 62];
  return suffix;
}

// Makes "{dir}/{stem}{random}{suffix}" with `make` (an exclusive create answering 0 or the errno)
// under fresh random letters until a name is free.
Result<fs::path> make_under_unique_name(const fs::path& dir, std::string_view stem,
                                        std::string_view suffix,
                                        const std::function<int(const fs::path&)>& make) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 100 && last_error == EEXIST; ++attempt) {
    fs::path candidate = dir / (std::string(stem) + random_letters() + std::string(suffix));
    last_error = make(candidate);
    if (last_error == 0) return candidate;
  }
  return io_error(last_error);
}

// A new file beside `path` that nobody else can have prepared: O_EXCL refuses any existing name,
// a planted link included.
Result<std::pair<UniqueFd, fs::path>> create_temporary_beside(const fs::path& path) {
  return create_unique_file(path.parent_path(), path.filename().native() + ".tmp-");
}

// A work file of ours: a regular file with no name elsewhere.
bool is_own_work_file(const struct stat& metadata) {
  return S_ISREG(metadata.st_mode) && metadata.st_nlink == 1;
}

}  // namespace

Result<UniqueFd> open_work_file(const fs::path& path, WorkFile mode) {
  if (mode == WorkFile::Replace) {
    if (auto removed = remove_entry(path); !removed) return removed.error();
    mode = WorkFile::CreateNew;
  }
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case WorkFile::Read:
      flags |= O_RDONLY;
      break;
    case WorkFile::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
    default:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error_number = errno;
    if (error_number == ENOENT)
      return Error{work_file_error::kMissing, system_error_text(error_number)};
    if (error_number == EEXIST)
      return Error{work_file_error::kExists, system_error_text(error_number)};
    // O_NOFOLLOW answers ELOOP for a link; a folder opened for writing answers EISDIR.
    if (error_number == ELOOP || error_number == EISDIR || error_number == ENXIO)
      return Error{work_file_error::kNotRegular, system_error_text(error_number)};
    if (error_number == EACCES || error_number == EPERM)
      return Error{work_file_error::kRefused, system_error_text(error_number)};
    return io_error(error_number);
  }
  UniqueFd owned(fd);
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return io_error(errno);
  if (!S_ISREG(metadata.st_mode)) return Error{work_file_error::kNotRegular, "not a regular file"};
  if (!is_own_work_file(metadata)) {
    return Error{work_file_error::kLinked, "the file has other names as well"};
  }
  int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return io_error(errno);
  return owned;
}

uint64_t work_file_length(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return 0;
  if (is_own_work_file(metadata)) return static_cast<uint64_t>(metadata.st_size);
  (void)remove_entry(path);
  return 0;
}

Result<void> write_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes) {
  int error_number = write_all(fd.get(), bytes);
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  if (error_number == 0) {
    // The close is of a copy: the file stays open here, to be known at its name, should even the
    // close report that the writing failed.
    UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy || ::close(copy.release()) != 0) error_number = errno;
    if (error_number == 0) return success();
  }
  if (still_at(path, fd.get())) ::unlink(path.c_str());
  return io_error(error_number);
}

namespace {

// Copies what is left of `from` to `to` (both at their offsets) by reading and writing; 0 or the
// errno.
int copy_by_reading(int from, int to) {
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int error_number = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))))
      return error_number;
  }
}

// The whole of `from` into the empty `to`; 0 or the errno.
int copy_contents(int from, int to) {
#if defined(__linux__)
  // A clone costs no space and no time; only some file systems can make one.
  if (::ioctl(to, FICLONE, from) == 0) return 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Kernels and file systems that cannot copy between these two files: the file offsets stand
    // where the kernel's copy stopped, and the rest is read and written here.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EPERM) {
      break;
    }
    return errno;
  }
#endif
  return copy_by_reading(from, to);
}

}  // namespace

Result<void> copy_work_file(const fs::path& from, const fs::path& to) {
  auto source = open_work_file(from, WorkFile::Read);
  if (!source) return source.error();
  struct stat metadata {};
  if (::fstat(source->get(), &metadata) != 0) return io_error(errno);
  auto target = open_work_file(to, WorkFile::CreateNew);
  if (!target) return target.error();
  int error_number = copy_contents(source->get(), target->get());
  if (error_number == 0 && ::fchmod(target->get(), metadata.st_mode & 0777) != 0) {
    error_number = errno;
  }
  if (error_number == 0) {
    // As in write_new_file: closed as a copy, so the file is still known at its name should the
    // close report that the writing failed.
    UniqueFd copy(::fcntl(target->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy || ::close(copy.release()) != 0) error_number = errno;
    if (error_number == 0) return success();
  }
  if (still_at(to, target->get())) ::unlink(to.c_str());
  return io_error(error_number);
}

Result<void> copy_folder(const fs::path& from, const fs::path& to, uint64_t max_entries) {
  // Folders still to copy, by their path below `from`; a list rather than recursion, so a deep
  // tree costs no stack.
  std::vector<fs::path> pending{fs::path()};
  uint64_t entries = 0;
  auto failed = [](const fs::path& relative, const std::string& why) {
    std::string name = relative.empty() ? std::string(".") : relative.string();
    return Error{"io", name + ": " + why};
  };
  while (!pending.empty()) {
    fs::path relative = std::move(pending.back());
    pending.pop_back();
    fs::path source = relative.empty() ? from : from / relative;
    struct stat metadata {};
    if (::lstat(source.c_str(), &metadata) != 0) return failed(relative, system_error_text(errno));
    if (!S_ISDIR(metadata.st_mode)) return failed(relative, "not a folder");
    fs::path target = relative.empty() ? to : to / relative;
    if (::mkdir(target.c_str(), 0777) != 0) return failed(relative, system_error_text(errno));
    auto names = names_in(source);
    if (!names) return failed(relative, "could not be listed");
    for (const auto& name : *names) {
      if (++entries > max_entries) {
        return Error{"io", "more than " + std::to_string(max_entries) + " files and folders"};
      }
      fs::path inner = relative / name;
      struct stat entry {};
      if (::lstat((from / inner).c_str(), &entry) != 0) {
        return failed(inner, system_error_text(errno));
      }
      if (S_ISDIR(entry.st_mode)) {
        pending.push_back(inner);
      } else if (!S_ISREG(entry.st_mode)) {
        return failed(inner, "not a regular file");
      } else if (auto copied = copy_work_file(from / inner, to / inner); !copied) {
        return failed(inner, copied.error().message);
      }
    }
  }
  return success();
}

Result<bool> is_own_folder(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return io_error(errno);
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

Result<void> remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes a link as itself and never descends through one
  if (ec && ec != std::errc::no_such_file_or_directory) return Error{"io", ec.message()};
  return success();
}

std::optional<std::vector<std::string>> names_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  if (ec) return std::nullopt;
  return names;
}

void remove_entries_if(const fs::path& folder,
                       const std::function<bool(const fs::path&, const std::string&)>& doomed) {
  auto names = names_in(folder);
  if (!names) return;
  std::vector<fs::path> picked;
  for (const auto& name : *names) {
    if (doomed(folder / name, name)) picked.push_back(folder / name);
  }
  for (const auto& path : picked) (void)remove_entry(path);
}

Result<std::pair<UniqueFd, fs::path>> create_unique_file(const fs::path& dir, std::string_view stem,
                                                         std::string_view suffix, mode_t mode) {
  UniqueFd fd;
  auto made = make_under_unique_name(dir, stem, suffix, [&](const fs::path& candidate) {
    fd.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd ? 0 : errno;
  });
  if (!made) return made.error();
  return std::pair{std::move(fd), *made};
}

Result<fs::path> create_unique_folder(const fs::path& dir, std::string_view stem, mode_t mode) {
  return make_under_unique_name(dir, stem, {}, [&](const fs::path& candidate) {
    return ::mkdir(candidate.c_str(), mode) == 0 ? 0 : errno;
  });
}

bool is_unique_name(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + kRandomLength || !name.starts_with(stem)) return false;
  for (char c : name.substr(stem.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const fs::path& path, size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::nullopt;
  if (metadata.st_size < 0 || static_cast<uint64_t>(metadata.st_size) > cap) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // The file may grow after the size was looked at.
    if (bytes.size() + static_cast<size_t>(n) > cap) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mkdir(2) with 0777, the umask applies
  if (ec) return Error{"io", ec.message()};
  return success();
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return io_error(errno);
  if (int error = write_all(fd.get(), bytes); error != 0) return io_error(error);
  if (::close(fd.release()) != 0) return io_error(errno);
  return success();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto created = create_temporary_beside(path);
  if (!created) return created.error();
  auto& [fd, temporary] = *created;
  if (auto written = write_new_file(std::move(fd), temporary, bytes); !written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return io_error(error_number);
  }
  // The new name itself must reach the disk before anything that follows it does (a note removed,
  // a swap begun): without this a power loss could keep the later step and lose the rename.
  sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return success();
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

namespace {

bool is_taken_error(int error_number) {
  return error_number == EEXIST || error_number == ENOTEMPTY;
}

// Tries `rename` (answering 0 or the errno) `policy.attempts` times, `policy.pause` apart, and
// answers the last errno; a name found taken ends the tries at once when `taken_is_final`.
int retry_rename(const RetryPolicy& policy, const Sleeper& sleep,
                 const std::function<int()>& rename, bool taken_is_final) {
  int last_error = 0;
  for (int attempt = 0; attempt < std::max(policy.attempts, 1); ++attempt) {
    if (attempt > 0) sleep(policy.pause);
    last_error = rename();
    if (last_error == 0 || (taken_is_final && is_taken_error(last_error))) break;
  }
  return last_error;
}

}  // namespace

Result<void> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep,
                               RetryPolicy policy) {
  auto rename = [&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; };
  if (int error_number = retry_rename(policy, sleep, rename, false)) return io_error(error_number);
  return success();
}

Result<void> rename_no_replace_with_retry(const fs::path& from, const fs::path& to,
                                          const Sleeper& sleep, RetryPolicy policy) {
  auto rename = [&] { return rename_no_replace(from, to); };
  int error_number = retry_rename(policy, sleep, rename, true);
  if (error_number == 0) return success();
  if (is_taken_error(error_number)) return Error{kNameTaken, system_error_text(error_number)};
  if (error_number == EBUSY || error_number == ETXTBSY) {
    return Error{kEntryBusy, system_error_text(error_number)};
  }
  return io_error(error_number);
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

struct flock byte_range(short type, off_t first, off_t count) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = first;
  range.l_len = count;
  return range;
}

// A lock file that this user may not open for writing, as a run as another user (under sudo)
// leaves one: in this user's own folder it is removed for a new one, as a planted thing is. An
// open that holds a lock in it is such a run still going, whose lock stays its own. The shared
// lock on the whole file, taken for the look, keeps anyone from locking the file until it is gone
// from the name.
Result<void> remove_refused_lock_file(const fs::path& path, const Error& refused) {
  auto own = is_own_folder(path.parent_path());
  if (!own || !*own) return refused;
  auto opened = open_work_file(path, WorkFile::Read);
  if (!opened) {
    // What cannot even be read cannot be asked whether it is held, so it stays.
    if (opened.error().code == work_file_error::kRefused) return refused;
    return success();  // it changed meanwhile: the next round looks again
  }
  struct flock whole = byte_range(F_RDLCK, 0, 0);
  int rc;
  do {
    rc = ::fcntl(opened->get(), F_OFD_SETLK, &whole);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EAGAIN || errno == EACCES) return Error{kLockHeld, ""};
    return io_error(errno);
  }
  if (!still_at(path, opened->get())) return success();  // another has replaced it already
  return remove_entry(path);
}

}  // namespace

Result<UniqueFd> open_lock_file(const fs::path& path) {
  // A few rounds: another process may make the file between our look and our create.
  Result<UniqueFd> opened = Error{"io", system_error_text(EAGAIN)};
  for (int attempt = 0; attempt < 4; ++attempt) {
    opened = open_work_file(path, WorkFile::Append);
    if (opened) break;
    const std::string& code = opened.error().code;
    if (code == work_file_error::kNotRegular || code == work_file_error::kLinked) {
      if (auto removed = remove_entry(path); !removed) return removed.error();
    } else if (code == work_file_error::kRefused) {
      if (auto removed = remove_refused_lock_file(path, opened.error()); !removed) {
        return removed.error();
      }
    } else if (code != work_file_error::kMissing) {
      return opened.error();
    }
    opened = open_work_file(path, WorkFile::CreateNew);
    if (opened || opened.error().code != work_file_error::kExists) break;
  }
  return opened;
}

int try_lock_byte(int fd, off_t byte) {
  struct flock range = byte_range(F_WRLCK, byte, 1);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

bool bytes_locked_by_another(int fd, off_t first, off_t count) {
  struct flock range = byte_range(F_WRLCK, first, count);
  return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

Result<UniqueFd> try_lock_file(const fs::path& path) {
  auto opened = open_lock_file(path);
  if (!opened) return opened.error();
  if (int error_number = try_lock_byte(opened->get(), 0); error_number != 0) {
    if (error_number == EAGAIN) return Error{kLockHeld, ""};
    return io_error(error_number);
  }
  return opened;
}

int try_lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

UniqueFd lock_own_entry(const fs::path& path, mode_t kind) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || (info.st_mode & S_IFMT) != kind ||
      info.st_uid != ::geteuid() || (kind == S_IFREG && info.st_nlink != 1)) {
    return {};
  }
  if (try_lock_exclusive(fd.get()) != 0 || !still_at(path, fd.get())) return {};
  return fd;
}

bool still_at(const fs::path& path, int fd) {
  struct stat named {};
  struct stat held {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

namespace {

// Which entry stands at `path` and how it was last written: every write of a record puts a new
// file in its place or changes its times. Empty when nothing is there.
std::string entry_identity(const fs::path& path) {
  auto identity = [](const struct stat& info) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_mode) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
  };
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  std::string text = identity(info);
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    text += ::stat(path.c_str(), &target) == 0 ? " -> " + identity(target) : " -> none";
  }
  return text;
}

std::vector<std::string> identities(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(entry_identity(path));
  return out;
}

}  // namespace

std::function<bool()> entries_unchanged(std::vector<fs::path> paths) {
  auto then = identities(paths);
  return [paths = std::move(paths), then = std::move(then)] { return identities(paths) == then; };
}

}  // namespace quorvel
