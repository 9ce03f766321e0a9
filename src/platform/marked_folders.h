// Work folders that this program makes in folders it shares with others (the temporary work
// folder, the OFX plug-in folder), and the sweep that takes those a killed run left behind.
//
// A work folder "{name}" carries a mark of its own: the file "{name}.lock" beside it, made
// exclusively before the folder and removed only after it, so no folder of ours ever stands without
// its mark, and a lookalike that someone else made never has one. The run that made the folder
// holds an flock on the mark for as long as it lives, so the sweep of another run, in this process
// or another one, never takes a live run's folder: once the run ends, however it ends, the lock
// is gone with it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace quorvel {

inline constexpr std::string_view kFolderMarkSuffix = ".lock";

// One work folder's name, held by its locked mark. The folder itself may or may not stand there
// yet (a caller may move a folder into the name).
class MarkedFolder {
 public:
  MarkedFolder() = default;
  MarkedFolder(MarkedFolder&& other) noexcept = default;
  MarkedFolder& operator=(MarkedFolder&& other) noexcept;
  MarkedFolder(const MarkedFolder&) = delete;
  MarkedFolder& operator=(const MarkedFolder&) = delete;
  ~MarkedFolder() { remove(); }

  const std::filesystem::path& path() const { return folder_; }

  // Writes `note` into the mark: what the caller is about to put at the name, for a sweep to tell
  // it from a lookalike (see read_mark_note). The error's message is the system's text.
  Result<void> note(std::string_view note);

  // Removes whatever stands at the folder's name, as itself, then the mark, and lets go of the
  // lock. A folder that cannot be removed keeps its mark, so a later sweep tries again.
  void remove();

 private:
  friend Result<MarkedFolder> claim_marked_name(const std::filesystem::path&, std::string_view);
  friend Result<MarkedFolder> make_marked_folder(const std::filesystem::path&, std::string_view);
  static Result<MarkedFolder> claim(const std::filesystem::path& parent, std::string_view prefix,
                                    bool make_folder);

  std::filesystem::path folder_;
  std::filesystem::path mark_;
  UniqueFd lock_;
};

// A fresh name "{prefix}XXXXXX" in `parent` (six letters or digits, the form is_unique_name knows)
// that nothing stands at, with its mark made and locked: for a folder that the caller moves into
// that name.
Result<MarkedFolder> claim_marked_name(const std::filesystem::path& parent,
                                       std::string_view prefix);

// The same with the folder made, mode 0700: nobody else can put anything in it.
Result<MarkedFolder> make_marked_folder(const std::filesystem::path& parent,
                                        std::string_view prefix);

// What MarkedFolder::note wrote into the mark of the entry at `entry`; empty when nothing was
// noted, or the mark is missing or is not a plain file of ours (a link, a file with other names).
std::string read_mark_note(const std::filesystem::path& entry);

// Removes from `parent` the work folders whose names `ours` accepts, whose mark stands beside
// them and whose lock nobody holds, each as itself (a link inside is removed, never followed),
// and then their marks; and marks that a kill left without their folder. A folder without its mark
// stays, as does anything but a real folder at a marked name (a link is never followed), and a
// folder that cannot be removed (one that only the administrator may change) keeps its mark for
// the next sweep. Never waits for a lock. `salvage`, when given, sees each folder just before it
// would go, and each link at a marked name, its lock held, and may move it elsewhere instead (a
// killed swap's only copy of something, which may be a link the user made): a folder it leaves at
// the name goes, a link stays.
void sweep_marked_folders(const std::filesystem::path& parent,
                          const std::function<bool(std::string_view name)>& ours,
                          const std::function<void(const std::filesystem::path&)>& salvage = {});

// Of sweep_marked_folders, only what `salvage` does, on the same entries under the same locks:
// no folder is removed but what `salvage` removes (marks that a kill left without their folder
// go). For what must be put back before the rest is read, while the slow removals wait.
void salvage_marked_folders(const std::filesystem::path& parent,
                            const std::function<bool(std::string_view name)>& ours,
                            const std::function<void(const std::filesystem::path&)>& salvage);

}  // namespace quorvel
