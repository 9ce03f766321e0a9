#include "platform/marked_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 16;
// A note names a path: no longer than the longest path the system takes.
constexpr size_t kNoteCap = 4096;

bool nothing_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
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

Result<void> MarkedFolder::note(std::string_view note) {
  if (!lock_) return Error{"io", system_error_text(EBADF)};
  if (::ftruncate(lock_.get(), 0) != 0 || ::lseek(lock_.get(), 0, SEEK_SET) != 0) {
    return Error{"io", system_error_text(errno)};
  }
  if (int error = write_all(lock_.get(), note); error != 0) {
    return Error{"io", system_error_text(error)};
  }
  return {};
}

Result<MarkedFolder> MarkedFolder::claim(const fs::path& parent, std::string_view prefix,
                                         bool make_folder) {
  int error_number = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Nobody else may open the mark, so nobody else can hold its lock and keep the folder from the
    // sweep.
    auto made = create_unique_file(parent, prefix, kFolderMarkSuffix, 0600);
    if (!made) return made.error();
    auto& [fd, mark] = *made;
    const std::string& mark_name = mark.native();
    fs::path folder = mark_name.substr(0, mark_name.size() - kFolderMarkSuffix.size());
    // A sweep of another run may have taken the mark before it was locked.
    if (try_lock_exclusive(fd.get()) != 0 || !still_at(mark, fd.get())) continue;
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

std::string read_mark_note(const fs::path& entry) {
  fs::path mark = entry;
  mark += kFolderMarkSuffix;
  auto fd = open_work_file(mark, WorkFile::Read);
  if (!fd) return {};
  std::string note(kNoteCap, '\0');
  ssize_t got = ::pread(fd->get(), note.data(), note.size(), 0);
  note.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return note;
}

namespace {

enum class Sweep { Remove, SalvageOnly };

void visit_marked_folders(const fs::path& parent,
                          const std::function<bool(std::string_view name)>& ours,
                          const std::function<void(const fs::path&)>& salvage, Sweep sweep) {
  auto names = names_in(parent);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.size() <= kFolderMarkSuffix.size() || !name.ends_with(kFolderMarkSuffix)) continue;
    if (!ours(std::string_view(name).substr(0, name.size() - kFolderMarkSuffix.size()))) continue;
    fs::path mark = parent / name;
    UniqueFd lock = lock_own_entry(mark, S_IFREG);  // none while a live run holds it
    if (!lock) continue;
    fs::path folder = parent / name.substr(0, name.size() - kFolderMarkSuffix.size());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT) ::unlink(mark.c_str());
      continue;
    }
    if (sweep == Sweep::SalvageOnly) {
      if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) salvage(folder);
      continue;
    }
    // A link or a file at the name is never removed: only the mark goes.
    if (S_ISDIR(info.st_mode)) {
      if (salvage) salvage(folder);
      if (!remove_entry(folder)) continue;
    } else if (S_ISLNK(info.st_mode) && salvage) {
      salvage(folder);
    }
    ::unlink(mark.c_str());
  }
}

}  // namespace

void sweep_marked_folders(const fs::path& parent,
                          const std::function<bool(std::string_view name)>& ours,
                          const std::function<void(const fs::path&)>& salvage) {
  visit_marked_folders(parent, ours, salvage, Sweep::Remove);
}

void salvage_marked_folders(const fs::path& parent,
                            const std::function<bool(std::string_view name)>& ours,
                            const std::function<void(const fs::path&)>& salvage) {
  visit_marked_folders(parent, ours, salvage, Sweep::SalvageOnly);
}

}  // namespace quorvel
