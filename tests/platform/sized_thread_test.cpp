/*
 * Checks run_on_sized_thread: the job runs on a new thread with the requested stack and name, and
 * the call returns only after the job has ended. A stack that cannot be had is a thread error and
 * the job does not run.
 */
#include "platform/sized_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace quorvel {
namespace {

TEST(SizedThread, RunsTheJobOnItsOwnThreadWithTheStackAndName) {
  std::thread::id caller = std::this_thread::get_id(), job_thread;
  std::size_t stack = 0;
  // The name buffer is 16 bytes, the size pthread_getname_np needs; build-context fits within it.
  char name[16] = {};
  auto ran = run_on_sized_thread("build-context", 8 * 1024 * 1024, [&] {
    job_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran);
  EXPECT_NE(job_thread, caller);
  // GE rather than EQ, since the system may round the stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(std::string(name), "build-context");
}

TEST(SizedThread, ReturnsOnlyOnceTheJobHasEnded) {
  bool done = false;
  ASSERT_TRUE(run_on_sized_thread("job", 1 << 20, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  }));
  EXPECT_TRUE(done);
}

TEST(SizedThread, AStackThatCannotBeHadIsAnError) {
  bool ran = false;
  // A one-byte stack is below the pthread minimum, so creating the thread fails.
  auto result = run_on_sized_thread("job", 1, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "thread");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel
