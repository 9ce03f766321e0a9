#include "platform/marked_folders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 16;

// Whether the descriptor still names the file at `path`: a sweep may have taken the mark between
// its making and its lock.
bool still_at(const fs::path& path, int fd) {
  struct stat named {};
  struct stat held {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool lock_at_once(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool nothing_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The mark at `mark`, opened and locked, when it is one of ours (a plain file of this user with no
// other name, never a link) and no live run holds it.
UniqueFd lock_unheld_mark(const fs::path& mark) {
  UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid()) {
    return {};
  }
  if (!lock_at_once(fd.get()) || !still_at(mark, fd.get())) return {};
  return fd;
}

}  // namespace

MarkedFolder& MarkedFolder::operator=(MarkedFolder&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    mark_ = std::move(other.mark_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void MarkedFolder::remove() {
  if (!lock_) return;
  // The folder first: a kill in between leaves a mark without a folder, which the sweep takes.
  if (remove_entry(folder_) && still_at(mark_, lock_.get())) ::unlink(mark_.c_str());
  lock_.reset();
}

Result<MarkedFolder> MarkedFolder::claim(const fs::path& parent, std::string_view prefix,
                                         bool make_folder) {
  int error_number = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    pattern += kFolderMarkSuffix;
    // Made exclusively (never through a link), mode 0600.
    UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(kFolderMarkSuffix.size()), O_CLOEXEC));
    if (!fd) {
      error_number = errno;
      if (error_number == EEXIST) continue;
      break;
    }
    fs::path mark = pattern;
    fs::path folder = pattern.substr(0, pattern.size() - kFolderMarkSuffix.size());
    if (!lock_at_once(fd.get()) || !still_at(mark, fd.get())) continue;  // a sweep took it
    // Something that took the name first is not ours: only the mark goes, and another name is
    // tried.
    if (!nothing_at(folder)) {
      ::unlink(mark.c_str());
      continue;
    }
    if (make_folder && ::mkdir(folder.c_str(), 0700) != 0) {
      error_number = errno;
      ::unlink(mark.c_str());
      if (error_number == EEXIST) continue;
      break;
    }
    MarkedFolder claimed;
    claimed.folder_ = std::move(folder);
    claimed.mark_ = std::move(mark);
    claimed.lock_ = std::move(fd);
    return claimed;
  }
  return Error{"io", system_error_text(error_number)};
}

Result<MarkedFolder> claim_marked_name(const fs::path& parent, std::string_view prefix) {
  return MarkedFolder::claim(parent, prefix, false);
}

Result<MarkedFolder> make_marked_folder(const fs::path& parent, std::string_view prefix) {
  return MarkedFolder::claim(parent, prefix, true);
}

bool is_marked_folder_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void sweep_marked_folders(const fs::path& parent,
                          const std::function<bool(std::string_view name)>& ours,
                          const std::function<void(const fs::path&)>& salvage) {
  std::error_code ec;
  fs::directory_iterator entries(parent, ec);
  if (ec) return;
  std::vector<std::string> marks;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (name.size() <= kFolderMarkSuffix.size() || !name.ends_with(kFolderMarkSuffix)) continue;
    if (ours(std::string_view(name).substr(0, name.size() - kFolderMarkSuffix.size()))) {
      marks.push_back(std::move(name));
    }
  }
  for (const auto& name : marks) {
    fs::path mark = parent / name;
    UniqueFd lock = lock_unheld_mark(mark);
    if (!lock) continue;
    fs::path folder = parent / name.substr(0, name.size() - kFolderMarkSuffix.size());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT) ::unlink(mark.c_str());
      continue;
    }
    // A link or a file at the name was never ours: it stays, and only the mark goes.
    if (S_ISDIR(info.st_mode)) {
      if (salvage) salvage(folder);
      if (!remove_entry(folder)) continue;
    }
    ::unlink(mark.c_str());
  }
}

}  // namespace quorvel
