#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "record.json";
  write_text(path, "old");
  ASSERT_TRUE(write_file_atomic(path, "new content"));
  EXPECT_EQ(read_text(path), "new content");
  EXPECT_FALSE(fs::exists(dir / "record.json.tmp"));
}

TEST(WriteFileAtomic, AFolderInTheTemporarysPlaceLeavesTheOldFileWhole) {
  TempDir dir;
  auto path = dir / "record.json";
  write_text(path, "old");
  fs::create_directories(dir / "record.json.tmp");
  auto written = write_file_atomic(path, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, "io");
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_EQ(read_text(path), "old");
  EXPECT_TRUE(fs::is_directory(dir / "record.json.tmp"));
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
  EXPECT_FALSE(fs::exists(dir / "record.json.tmp"));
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

}  // namespace
}  // namespace quorvel
