#include "platform/manager_lock.h"

#include <gtest/gtest.h>

#include "platform/files.h"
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

}  // namespace
}  // namespace quorvel
