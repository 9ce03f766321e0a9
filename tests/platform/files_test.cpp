#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "support/child_deadline.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "record.json";
  write_text(path, "old");
  ASSERT_TRUE(write_file_atomic(path, "new content"));
  EXPECT_EQ(read_text(path), "new content");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(WriteFileAtomic, AFolderInTheFilesPlaceFailsAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "record.json";
  fs::create_directories(path / "inside");
  auto written = write_file_atomic(path, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, "io");
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"record.json"});
}

// What another program could leave where we keep a small file of our own. A link at the old
// temporary name must not be written through; a FIFO, a device or a huge file reads as unreadable
// at once (a FIFO must not hold the reader); a plain file or a link to one reads as it is.
struct PlantedCase {
  std::string name;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
  std::optional<std::string> read;
};

TEST(PlantedFiles, NeitherWrittenThroughNorWaitedOn) {
  const std::vector<PlantedCase> cases = {
      {"link at the temporary name",
       [](const fs::path& at, const fs::path& outside) {
         write_text(at, "mine");
         fs::path temporary = at;
         fs::create_symlink(outside, temporary += ".tmp");
       },
       "mine"},
      {"FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       std::nullopt},
      {"link to a device",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); },
       std::nullopt},
      {"huge file",
       [](const fs::path& at, const fs::path&) {
         write_text(at, "");
         fs::resize_file(at, kSmallFileCap + 1);
       },
       std::nullopt},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); },
       std::nullopt},
      {"link to a plain file",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto outside = dir / "elsewhere" / "precious";
    write_text(outside, "outside");
    auto at = dir / "ours" / "state.json";
    fs::create_directories(at.parent_path());
    c.plant(at, outside);
    EXPECT_EQ(read_small_file(at), c.read);
    (void)write_file_atomic(at, "written");
    EXPECT_EQ(read_text(outside), "outside");
  }
}

TEST(ReadSmallFile, TakesAFileUpToItsCap) {
  TempDir dir;
  write_text(dir / "f", "12345");
  EXPECT_EQ(read_small_file(dir / "f", 5), "12345");
  EXPECT_EQ(read_small_file(dir / "f", 4), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "missing"), std::nullopt);
}

TEST(WriteFileAtomic, AWriteCutShortByAFullDiskLeavesTheOldFileWhole) {
  TempDir dir;
  auto path = dir / "record.json";
  write_text(path, "old");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The size limit stands in for a full disk: the write stops after 10 bytes.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomic(path, std::string(1000, 'x'));
    _exit(written.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write was reported as success";
  EXPECT_EQ(read_text(path), "old");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"record.json"});
}

// A new file that a full disk cuts short goes again, but only while its name still holds it:
// whatever another has put there since (here renamed over it after the create) stays.
TEST(WriteNewFile, AWriteCutShortTakesAwayOnlyItsOwnFile) {
  struct Case {
    const char* name;
    bool replaced_after_create;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"still at its name", false, {"notes.txt"}},
      {"replaced at its name", true, {"notes.txt", "report.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "notes.txt", "mine");
    auto status = testing::run_in_child(
        [&] {
          testing::limit_file_size(10);
          auto created = open_work_file(dir / "report.zip", WorkFile::CreateNew);
          if (!created) return 2;
          if (c.replaced_after_create) {
            if (!write_file(dir / "theirs", "theirs") ||
                ::rename((dir / "theirs").c_str(), (dir / "report.zip").c_str()) != 0) {
              return 3;
            }
          }
          auto written = write_new_file(std::move(*created), dir / "report.zip", "0123456789ab");
          if (written) return 4;
          return written.error().message == "File too large" ? 0 : 5;
        },
        std::chrono::seconds(30));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(entries_of(dir.path()), c.left);
    EXPECT_EQ(read_text(dir / "notes.txt"), "mine");
    if (c.replaced_after_create) {
      EXPECT_EQ(read_text(dir / "report.zip"), "theirs");
    }
  }
}

// A folder copied whole, files with their bytes and permission bits, each a file of its own (no
// other name shared with the original); what is not a real folder or a work file of ours fails the
// copy, as does a tree past its cap or a target that stands already.
TEST(CopyFolder, CopiesFoldersAndOwnFilesAndNothingElse) {
  TempDir dir;
  fs::path from = dir / "models";
  write_text(from / "manifest.json", "{}");
  write_text(from / "weights/a/model.bin", std::string(3 << 20, 'w'));
  write_text(from / "weights/run.sh", "#!/bin/sh\n");
  fs::permissions(from / "weights/run.sh", fs::perms(0755));
  fs::create_directories(from / "empty");
  ASSERT_TRUE(copy_folder(from, dir / "copy", 10));
  EXPECT_EQ(testing::tree_of(dir / "copy"), testing::tree_of(from));
  EXPECT_TRUE(fs::is_directory(dir / "copy/empty"));
  EXPECT_EQ(fs::status(dir / "copy/weights/run.sh").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(fs::hard_link_count(dir / "copy/weights/a/model.bin"), 1u);
  EXPECT_EQ(fs::hard_link_count(from / "weights/a/model.bin"), 1u);

  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> plant;
    uint64_t cap;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [](const fs::path& tree) { fs::create_symlink(tree / "manifest.json", tree / "link"); }, 10,
       "link: not a regular file"},
      {"a FIFO", [](const fs::path& tree) { ::mkfifo((tree / "pipe").c_str(), 0644); }, 10,
       "pipe: not a regular file"},
      {"a file with another name",
       [](const fs::path& tree) { fs::create_hard_link(tree / "manifest.json", tree / "twin"); },
       10, "the file has other names as well"},
      {"more entries than the cap", [](const fs::path&) {}, 5, "more than 5 files and folders"},
      {"the tree itself a link",
       [](const fs::path& tree) {
         fs::rename(tree, tree.string() + "-real");
         fs::create_directory_symlink(tree.string() + "-real", tree);
       },
       10, ".: not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    fs::path tree = scratch / "models";
    fs::copy(from, tree, fs::copy_options::recursive);
    c.plant(tree);
    auto copied = copy_folder(tree, scratch / "copy", c.cap);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find(c.error), std::string::npos) << copied.error().message;
  }
  auto onto_existing = copy_folder(from, dir / "copy", 10);
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(onto_existing.error().message, ".: File exists");
}

// A copy cut short by a full disk is an error and leaves no part of the file at its name.
TEST(CopyWorkFile, ACopyCutShortLeavesNothing) {
  TempDir dir;
  write_text(dir / "model.bin", std::string(2 << 20, 'w'));
  auto ended = testing::run_in_child(
      [&] {
        testing::limit_file_size(1 << 20);
        auto copied = copy_work_file(dir / "model.bin", dir / "copy.bin");
        return !copied && copied.error().message == "File too large" ? 0 : 1;
      },
      30s);
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(fs::exists(dir / "copy.bin"));
}

TEST(RenameWithRetry, RetriesUntilTheObstacleGoes) {
  TempDir dir;
  write_text(dir / "from", "payload");
  write_text(dir / "to" / "held", "");  // a full folder where the file should go
  std::vector<std::chrono::milliseconds> pauses;
  Sleeper sleeper = [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 3) fs::remove_all(dir / "to");
  };
  ASSERT_TRUE(rename_with_retry(dir / "from", dir / "to", sleeper, {20, 250ms}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms, 250ms}));
  EXPECT_EQ(read_text(dir / "to"), "payload");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(RenameWithRetry, GivesUpAfterTheLastAttempt) {
  TempDir dir;
  write_text(dir / "from", "payload");
  write_text(dir / "to" / "held", "");
  int pauses = 0;
  auto renamed = rename_with_retry(dir / "from", dir / "to",
                                   [&](std::chrono::milliseconds) { ++pauses; }, {4, 1ms});
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().code, "io");
  EXPECT_FALSE(renamed.error().message.empty());
  EXPECT_EQ(pauses, 3);  // between the four attempts, none after the last
  EXPECT_EQ(read_text(dir / "from"), "payload");
}

// Nothing at the target is replaced, not even an empty folder, and a taken name is not waited
// for; anything else is tried again as rename_with_retry does.
TEST(RenameNoReplaceWithRetry, NeverReplacesAndRetriesOnlyWhatMayPass) {
  TempDir dir;
  write_text(dir / "from" / "file", "payload");
  fs::create_directory(dir / "taken");
  int pauses = 0;
  Sleeper count = [&](std::chrono::milliseconds) { ++pauses; };
  auto refused = rename_no_replace_with_retry(dir / "from", dir / "taken", count, {4, 1ms});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kNameTaken);
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(fs::is_empty(dir / "taken"));
  EXPECT_EQ(read_text(dir / "from" / "file"), "payload");

  Sleeper bring_back = [&](std::chrono::milliseconds) {
    if (++pauses == 2) fs::rename(dir / "away", dir / "from");
  };
  fs::rename(dir / "from", dir / "away");
  ASSERT_TRUE(rename_no_replace_with_retry(dir / "from", dir / "to", bring_back, {4, 1ms}));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(read_text(dir / "to" / "file"), "payload");
}

TEST(Files, ReadAndCreateReportWhatTheDiskHolds) {
  TempDir dir;
  write_text(dir / "file", "bytes");
  EXPECT_EQ(read_file(dir / "file"), "bytes");
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);

  ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(create_dirs(dir / "a" / "b"));  // already there
  EXPECT_FALSE(create_dirs(dir / "file" / "below").ok());

  ASSERT_TRUE(write_file(dir / "plain", "one"));
  ASSERT_TRUE(write_file(dir / "plain", "x"));
  EXPECT_EQ(read_text(dir / "plain"), "x");
  EXPECT_FALSE(write_file(dir / "missing" / "plain", "x").ok());
}

// What can stand at a work file's name, and what each way of opening makes of it. Nothing outside
// may be read, written or truncated through a link, and a FIFO must answer at once.
struct WorkFileCase {
  std::string name;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
  WorkFile mode;
  std::string code;  // "" when the open succeeds
};

std::string describe(const ::testing::TestParamInfo<WorkFileCase>& info) { return info.param.name; }

class OpenWorkFile : public ::testing::TestWithParam<WorkFileCase> {};

TEST_P(OpenWorkFile, OpensOnlyARegularFileOfItsOwn) {
  TempDir dir;
  auto at = dir / "work";
  auto outside = dir / "outside";
  write_text(outside, "keep");
  if (GetParam().plant) GetParam().plant(at, outside);

  auto opened = open_work_file(at, GetParam().mode);
  if (GetParam().code.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_EQ(write_all(opened->get(), "x"), GetParam().mode == WorkFile::Read ? EBADF : 0);
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, GetParam().code);
  }
  EXPECT_EQ(read_text(outside), "keep");
  if (GetParam().mode == WorkFile::Replace) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
  }
}

auto plain = [](const fs::path& at, const fs::path&) { write_text(at, "old"); };
auto link = [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); };
auto fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); };
auto folder = [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); };
auto hard_link = [](const fs::path& at, const fs::path& outside) {
  fs::create_hard_link(outside, at);
};

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenWorkFile,
    ::testing::Values(WorkFileCase{"ReadPlain", plain, WorkFile::Read, ""},
                      WorkFileCase{"ReadMissing", nullptr, WorkFile::Read, "missing"},
                      WorkFileCase{"ReadLink", link, WorkFile::Read, "not_regular"},
                      WorkFileCase{"ReadFifo", fifo, WorkFile::Read, "not_regular"},
                      WorkFileCase{"ReadFolder", folder, WorkFile::Read, "not_regular"},
                      WorkFileCase{"ReadHardLink", hard_link, WorkFile::Read, "linked"},
                      WorkFileCase{"AppendPlain", plain, WorkFile::Append, ""},
                      WorkFileCase{"AppendLink", link, WorkFile::Append, "not_regular"},
                      WorkFileCase{"AppendFifo", fifo, WorkFile::Append, "not_regular"},
                      WorkFileCase{"AppendHardLink", hard_link, WorkFile::Append, "linked"},
                      WorkFileCase{"CreateNewFree", nullptr, WorkFile::CreateNew, ""},
                      WorkFileCase{"CreateNewTaken", plain, WorkFile::CreateNew, "exists"},
                      WorkFileCase{"CreateNewLink", link, WorkFile::CreateNew, "exists"},
                      WorkFileCase{"ReplacePlain", plain, WorkFile::Replace, ""},
                      WorkFileCase{"ReplaceLink", link, WorkFile::Replace, ""},
                      WorkFileCase{"ReplaceFifo", fifo, WorkFile::Replace, ""},
                      WorkFileCase{"ReplaceFolder", folder, WorkFile::Replace, ""},
                      WorkFileCase{"ReplaceHardLink", hard_link, WorkFile::Replace, ""}),
    describe);

// What a download may go on from: only a regular file with no other name. Anything else is
// removed as itself, so the next write starts a fresh file and nothing outside changes.
TEST(WorkFileLength, CountsOnlyAFileOfItsOwnAndRemovesAnythingElse) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    uint64_t length;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, 0, false}, {"plain", plain, 3, true}, {"hard link", hard_link, 0, false},
      {"link", link, 0, false},       {"fifo", fifo, 0, false},  {"folder", folder, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto at = dir / "work";
    auto outside = dir / "outside";
    write_text(outside, "keep");
    if (c.plant) c.plant(at, outside);
    EXPECT_EQ(work_file_length(at), c.length);
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), c.kept);
    EXPECT_EQ(read_text(outside), "keep");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
  }
}

TEST(RemoveEntry, RemovesALinkAsItselfAndAFolderWithoutFollowingLinksInside) {
  TempDir dir;
  fs::create_directories(dir / "kept");
  write_text(dir / "kept" / "photo", "keep");
  fs::create_directory_symlink(dir / "kept", dir / "link");
  ASSERT_TRUE(remove_entry(dir / "link"));
  fs::create_directories(dir / "made");
  fs::create_directory_symlink(dir / "kept", dir / "made" / "inner");
  ASSERT_TRUE(remove_entry(dir / "made"));
  ASSERT_TRUE(remove_entry(dir / "never-there"));
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_text(dir / "kept" / "photo"), "keep");
}

TEST(CreateUniqueFile, NeverWritesThroughWhatStandsBesideIt) {
  TempDir dir;
  write_text(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "probe");
  auto created = create_unique_file(dir.path(), "probe");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->second.parent_path(), dir.path());
  EXPECT_NE(created->second.filename(), "probe");
  EXPECT_EQ(write_all(created->first.get(), "x"), 0);
  EXPECT_EQ(read_text(dir / "outside"), "keep");
}

TEST(CreateUniqueFolder, AFreshNameOfItsFormWithTheModeAsked) {
  TempDir dir;
  mode_t umask_before = ::umask(022);
  for (mode_t mode : {0777u, 0700u}) {
    SCOPED_TRACE(mode);
    auto made = create_unique_folder(dir.path(), "work-", mode);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->parent_path(), dir.path());
    EXPECT_TRUE(is_unique_name(made->filename().string(), "work-")) << *made;
    struct stat info {};
    ASSERT_EQ(::lstat(made->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode & 0755);
  }
  ::umask(umask_before);
}

TEST(IsUniqueName, ThePrefixAndSixLettersOrDigits) {
  EXPECT_TRUE(is_unique_name("work-Ab3dE9", "work-"));
  EXPECT_FALSE(is_unique_name("work-Ab3dE", "work-"));
  EXPECT_FALSE(is_unique_name("work-Ab3dE90", "work-"));
  EXPECT_FALSE(is_unique_name("work-Ab3d.9", "work-"));
  EXPECT_FALSE(is_unique_name("Work-Ab3dE9", "work-"));
}

// One holder at a time, whichever open of the file holds it, and the lock goes with its descriptor.
// Anything planted at the lock's name is removed as itself, never followed or waited on, and the
// lock file made anew; the file the holder locked is the one at the name.
TEST(TryLockFile, OneHolderAtATimeAndNothingPlantedIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const std::vector<Case> cases = {{"missing", nullptr}, {"plain", plain}, {"hard link", hard_link},
                                   {"link", link},       {"fifo", fifo},   {"folder", folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto at = dir / "runtime.lock";
    auto outside = dir / "outside";
    write_text(outside, "keep");
    if (c.plant) c.plant(at, outside);
    auto first = try_lock_file(at);
    ASSERT_TRUE(first.ok()) << first.error().message;
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(first->get(), &held), 0);
    ASSERT_EQ(::lstat(at.c_str(), &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_EQ(held.st_ino, named.st_ino);
    auto second = try_lock_file(at);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, kLockHeld);
    first->reset();
    EXPECT_TRUE(try_lock_file(at).ok());
    EXPECT_EQ(read_text(outside), "keep");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
  }
}

// Only this user's own entry of the asked kind is locked, never what a link leads to or a file
// with another name; while one open holds the lock, another gets nothing.
TEST(LockOwnEntry, LocksOnlyAnOwnEntryOfItsKindThatNobodyHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    mode_t kind;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"file", plain, S_IFREG, true},
      {"folder", folder, S_IFDIR, true},
      {"file as folder", plain, S_IFDIR, false},
      {"folder as file", folder, S_IFREG, false},
      {"link", link, S_IFREG, false},
      {"hard link", hard_link, S_IFREG, false},
      {"fifo", fifo, S_IFREG, false},
      {"missing", nullptr, S_IFREG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto at = dir / "entry";
    auto outside = dir / "outside";
    write_text(outside, "keep");
    if (c.plant) c.plant(at, outside);
    UniqueFd first = lock_own_entry(at, c.kind);
    EXPECT_EQ(static_cast<bool>(first), c.locked);
    if (!first) continue;
    EXPECT_TRUE(still_at(at, first.get()));
    EXPECT_FALSE(lock_own_entry(at, c.kind));
    first.reset();
    EXPECT_TRUE(lock_own_entry(at, c.kind));
  }
}

}  // namespace
}  // namespace quorvel
