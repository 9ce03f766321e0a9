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
  auto first = lock_manager_job(paths, "first.lock", "first is busy");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(*paths.manager_support() / "first.lock"));
  auto again = lock_manager_job(paths, "first.lock", "first is busy");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kLockHeld);
  EXPECT_EQ(again.error().message, "first is busy");
  EXPECT_TRUE(lock_manager_job(paths, "second.lock", "second is busy"));
  first->reset();
  EXPECT_TRUE(lock_manager_job(paths, "first.lock", "first is busy"));

  paths.home.reset();
  auto homeless = lock_manager_job(paths, "first.lock", "first is busy");
  ASSERT_TRUE(homeless);
  EXPECT_FALSE(*homeless);
}

}  // namespace
}  // namespace quorvel
