#include "platform/manager_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/child_deadline.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each job's lock is a file of its own in the manager's folder: one holder per job, each job on
// its own, the busy text the caller's; with no home folder there is nothing to hold.
TEST(LockManagerJob, OneHolderPerJob) {
  TempDir dir;
  Paths paths = dir.paths();
  auto first = lock_manager_job(paths, "first.lock", "first is busy", real_sleeper());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(*paths.manager_support() / "first.lock"));
  auto again = lock_manager_job(paths, "first.lock", "first is busy", real_sleeper());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kLockHeld);
  EXPECT_EQ(again.error().message, "first is busy");
  EXPECT_TRUE(lock_manager_job(paths, "second.lock", "second is busy", real_sleeper()));
  first->reset();
  EXPECT_TRUE(lock_manager_job(paths, "first.lock", "first is busy", real_sleeper()));

  paths.home.reset();
  auto homeless = lock_manager_job(paths, "first.lock", "first is busy", real_sleeper());
  ASSERT_TRUE(homeless);
  EXPECT_FALSE(*homeless);
}

// A job and a tidy on one lock, each from an open of its own (as two windows would hold them). A
// job refuses a job at once, and a tidy gets nothing while either holds it; a job waits for a
// tidy, and gives up only when the tidy still holds the lock after a minute.
TEST(LockManagerJob, AJobWaitsForATidyAndIsRefusedByAJob) {
  struct Case {
    const char* name;
    bool holder_is_job;
    bool holder_lets_go;  // at the first of the job's waits
    std::string job;      // what the job gets: "held", or the busy text
    bool job_waited_a_minute;
  };
  const std::vector<Case> cases = {
      {"a job holds it", true, false, "job is busy", false},
      {"a tidy holds it and lets go", false, true, "held", false},
      {"a tidy holds it for good", false, false, "job is busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths = dir.paths();
    UniqueFd holder;
    if (c.holder_is_job) {
      auto job = lock_manager_job(paths, "job.lock", "first is busy", real_sleeper());
      ASSERT_TRUE(job) << job.error().message;
      holder = std::move(*job);
    } else {
      holder = lock_manager_tidy(paths, "job.lock");
    }
    ASSERT_TRUE(holder);
    EXPECT_TRUE(manager_lock_held(paths, "job.lock"));
    EXPECT_FALSE(lock_manager_tidy(paths, "job.lock"));

    std::chrono::milliseconds waited{0};
    auto job = lock_manager_job(paths, "job.lock", "job is busy", [&](auto pause) {
      if (c.holder_lets_go) holder.reset();
      waited += pause;
    });
    EXPECT_EQ(job ? "held" : job.error().message, c.job);
    if (!job) {
      EXPECT_EQ(job.error().code, kLockHeld);
    }
    EXPECT_EQ(waited >= std::chrono::minutes(1), c.job_waited_a_minute) << waited.count();
    EXPECT_LE(waited, std::chrono::minutes(1));
    // The job, once it holds the lock, keeps a tidy out.
    if (job) {
      EXPECT_FALSE(lock_manager_tidy(paths, "job.lock"));
    }
  }
}

// Asking whether the lock is held takes nothing and lets go of nothing, not even of what the
// other opens of this process hold (as closing a file would with locks held by the process).
TEST(ManagerLockHeld, AsksWithoutTakingOrLettingGo) {
  TempDir dir;
  Paths paths = dir.paths();
  EXPECT_FALSE(manager_lock_held(paths, "job.lock"));  // not even a file yet
  EXPECT_FALSE(fs::exists(*paths.manager_support() / "job.lock"));

  auto job = lock_manager_job(paths, "job.lock", "busy", real_sleeper());
  ASSERT_TRUE(job);
  EXPECT_TRUE(manager_lock_held(paths, "job.lock"));
  // The look opened and closed the file in this process; the job still holds the lock.
  EXPECT_FALSE(lock_manager_job(paths, "job.lock", "busy", real_sleeper()));
  EXPECT_FALSE(lock_manager_tidy(paths, "job.lock"));
  job->reset();
  EXPECT_FALSE(manager_lock_held(paths, "job.lock"));

  auto tidy = lock_manager_tidy(paths, "job.lock");
  ASSERT_TRUE(tidy);
  EXPECT_TRUE(manager_lock_held(paths, "job.lock"));
  tidy.reset();
  EXPECT_FALSE(manager_lock_held(paths, "job.lock"));

  paths.home.reset();
  EXPECT_FALSE(manager_lock_held(paths, "job.lock"));
  EXPECT_FALSE(lock_manager_tidy(paths, "job.lock"));
}

// A lock file that this user may not open for writing, as a run under sudo leaves one: root's, or
// this user's own made read-only. In this user's own folder it makes way for a new one, so the
// job's and the tidy's lock are taken; while another open holds it (that run, still going), the
// lock is held and the file stays as it is. Root writes whatever the permission bits say, so the
// user is a child that gives up root, and root holds the lock from this process.
TEST(LockManagerJob, ALockFileThisUserMayNotWriteMakesWayUnlessHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file takes root to make";
  struct Case {
    const char* name;
    const char* lock;
    uid_t owner;
    fs::perms mode;
    bool held;
  };
  const auto root_may_write = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const std::vector<Case> cases = {
      {"root's, left", "runtime-install.lock", 0, root_may_write, false},
      {"root's, still held", "runtime-install.lock", 0, root_may_write, true},
      {"own and read-only, left", "plugin-install.lock", testing::kNobody, read_only, false},
      {"own and read-only, still held", "plugin-install.lock", testing::kNobody, read_only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths = dir.paths();
    fs::path lock = *paths.manager_support() / c.lock;
    testing::hand_to_nobody(dir.path(), lock.parent_path());
    testing::write_text(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
    fs::permissions(lock, c.mode);
    UniqueFd sudo_run;
    if (c.held) {
      sudo_run.reset(::open(lock.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(try_lock_byte(sudo_run.get(), 0), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);

    auto status = testing::run_in_child(
        [&] {
          if (!testing::become_nobody()) return 2;
          if (manager_lock_held(paths, c.lock) != c.held) return 3;
          if (static_cast<bool>(lock_manager_tidy(paths, c.lock)) == c.held) return 4;
          auto job = lock_manager_job(paths, c.lock, "busy", real_sleeper());
          if (c.held) {
            return !job && job.error().code == kLockHeld && job.error().message == "busy" ? 0 : 5;
          }
          if (!job) return 6;
          return manager_lock_held(paths, c.lock) ? 0 : 7;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(status, 0);

    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    if (c.held) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, c.owner);
      EXPECT_EQ(after.st_mode, before.st_mode);
    } else {
      EXPECT_EQ(after.st_uid, testing::kNobody);
      EXPECT_NE(after.st_mode & S_IWUSR, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvel
