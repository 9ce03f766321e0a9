#include "platform/marked_folders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/child_deadline.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kPrefix = "work-";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool ours(std::string_view name) { return is_unique_name(name, kPrefix); }

std::string mark_of(const fs::path& folder) {
  return folder.filename().string() + std::string(kFolderMarkSuffix);
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(MarkedFolder, IsMadeBesideItsMarkAndGoesWithIt) {
  TempDir dir;
  fs::path made;
  {
    auto folder = make_marked_folder(dir.path(), kPrefix);
    ASSERT_TRUE(folder) << folder.error().message;
    made = folder->path();
    EXPECT_TRUE(ours(made.filename().string())) << made;
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_TRUE(fs::is_regular_file(dir / mark_of(made)));
    write_text(made / "inside" / "file", "x");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{made.filename(), mark_of(made)}));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(MarkedFolder, AClaimedNameTakesWhatIsMovedIntoIt) {
  TempDir dir;
  write_text(dir / "moved" / "file", "x");
  {
    auto name = claim_marked_name(dir.path(), kPrefix);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(name->path())));
    EXPECT_TRUE(fs::is_regular_file(dir / mark_of(name->path())));
    ASSERT_EQ(::rename((dir / "moved").c_str(), name->path().c_str()), 0);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

bool fill_with_a_file(MarkedFolder& folder) {
  write_text(folder.path() / "sub" / "file", "left");
  return true;
}

// What a run that ended without its clean-up (killed, or gone with _exit) left: its marked folder
// as `fill` made it (by default holding a file), or, not `make`, the name it claimed and filled.
fs::path leave_marked_folder(const fs::path& parent,
                             const std::function<bool(MarkedFolder&)>& fill = fill_with_a_file,
                             bool make = true) {
  fs::path made = parent / "made-by-child";
  auto status = testing::run_in_child(
      [&] {
        auto folder =
            make ? make_marked_folder(parent, kPrefix) : claim_marked_name(parent, kPrefix);
        if (!folder || !fill(*folder)) return 1;
        write_text(made, folder->path().string());
        ::_exit(0);  // as a kill would, before any clean-up
      },
      20s);
  EXPECT_EQ(status, 0);
  fs::path folder = read_text(made);
  fs::remove(made);
  return folder;
}

TEST(SweepMarkedFolders, TakesWhatAnEndedRunLeftAndOnlyThat) {
  TempDir dir;
  fs::path parent = dir / "shared";
  fs::create_directories(parent);
  fs::path outside = dir / "outside";
  write_text(outside / "kept.txt", "kept");

  fs::path left = leave_marked_folder(parent);
  ASSERT_TRUE(fs::is_directory(left));
  // A kill between the mark and its folder leaves the mark alone.
  write_text(parent / (std::string(kPrefix) + "Orphan" + std::string(kFolderMarkSuffix)), "");
  // Lookalikes: a folder of the form without a mark; a link at a marked name; a marked folder of
  // another form; a mark that is a link.
  write_text(parent / "work-NoMark" / "user.txt", "mine");
  fs::create_directory_symlink(outside, parent / "work-Linked");
  write_text(parent / ("work-Linked" + std::string(kFolderMarkSuffix)), "");
  write_text(parent / "other-Abcdef" / "user.txt", "mine");
  write_text(parent / ("other-Abcdef" + std::string(kFolderMarkSuffix)), "");
  write_text(parent / "work-ViaLnk" / "user.txt", "mine");
  fs::create_symlink(dir / "elsewhere.lock",
                     parent / ("work-ViaLnk" + std::string(kFolderMarkSuffix)));

  sweep_marked_folders(parent, ours);

  EXPECT_EQ(names_in(parent), (std::vector<std::string>{
                                  "other-Abcdef",
                                  "other-Abcdef" + std::string(kFolderMarkSuffix),
                                  "work-Linked",
                                  "work-NoMark",
                                  "work-ViaLnk",
                                  "work-ViaLnk" + std::string(kFolderMarkSuffix),
                              }));
  EXPECT_TRUE(fs::is_symlink(parent / "work-Linked"));
  EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
  EXPECT_EQ(read_text(parent / "work-NoMark" / "user.txt"), "mine");
  EXPECT_EQ(read_text(parent / "other-Abcdef" / "user.txt"), "mine");
  EXPECT_EQ(read_text(parent / "work-ViaLnk" / "user.txt"), "mine");
}

// A live run's folder stays, whether that run is in this process or another; once the run is
// killed, the next sweep takes it.
TEST(SweepMarkedFolders, LeavesALiveRunsFolderAndTakesItOnceTheRunIsKilled) {
  TempDir dir;
  fs::path parent = dir / "shared";
  fs::create_directories(parent);

  auto mine = make_marked_folder(parent, kPrefix);
  ASSERT_TRUE(mine);
  write_text(mine->path() / "file", "live");

  fs::path ready = dir / "ready";
  pid_t child = testing::fork_child([&] {
    auto folder = make_marked_folder(parent, kPrefix);
    if (!folder) return 1;
    write_text(folder->path() / "file", "live too");
    testing::publish_text(ready, folder->path().string());
    ::pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  fs::path theirs = read_text(ready);

  sweep_marked_folders(parent, ours);
  EXPECT_EQ(read_text(mine->path() / "file"), "live");
  EXPECT_EQ(read_text(theirs / "file"), "live too");

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  sweep_marked_folders(parent, ours);
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_EQ(read_text(mine->path() / "file"), "live");
  EXPECT_EQ(names_in(parent),
            (std::vector<std::string>{mine->path().filename(), mark_of(mine->path())}));
}

// The caller may move a folder elsewhere before it would go; it sees it with the lock held.
TEST(SweepMarkedFolders, SalvageMayMoveAFolderAwayFirst) {
  TempDir dir;
  fs::path parent = dir / "shared";
  fs::create_directories(parent);
  fs::path left = leave_marked_folder(parent);
  std::vector<fs::path> seen;
  sweep_marked_folders(parent, ours, [&](const fs::path& folder) {
    seen.push_back(folder);
    // Held: another sweep passes it over.
    sweep_marked_folders(parent, ours);
    EXPECT_TRUE(fs::exists(folder / "sub" / "file"));
    fs::rename(folder, dir / "saved");
  });
  EXPECT_EQ(seen, std::vector<fs::path>{left});
  EXPECT_TRUE(names_in(parent).empty());
  EXPECT_EQ(read_text(dir / "saved" / "sub" / "file"), "left");
}

// A link at a marked name is shown to the caller too, which may move it (a killed swap's set-aside
// link) but never sees it removed; what the run noted in the mark tells it from a lookalike.
TEST(SweepMarkedFolders, SalvageSeesALinkAndTheNoteInItsMark) {
  TempDir dir;
  fs::path parent = dir / "shared";
  fs::create_directories(parent);
  fs::path outside = dir / "outside";
  write_text(outside / "kept.txt", "kept");
  fs::path linked = leave_marked_folder(
      parent,
      [&](MarkedFolder& name) {
        if (!name.note("moved here") || !name.note(outside.string())) return false;
        fs::create_directory_symlink(outside, name.path());
        return true;
      },
      false);
  EXPECT_EQ(read_mark_note(linked), outside.string());
  EXPECT_EQ(read_mark_note(parent / "never-made"), "");

  std::vector<std::pair<fs::path, std::string>> seen;
  sweep_marked_folders(parent, ours, [&](const fs::path& entry) {
    seen.emplace_back(entry, read_mark_note(entry));
  });
  EXPECT_EQ(seen, (std::vector<std::pair<fs::path, std::string>>{{linked, outside.string()}}));
  EXPECT_EQ(names_in(parent), std::vector<std::string>{linked.filename()});
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
}

}  // namespace
}  // namespace quorvel
