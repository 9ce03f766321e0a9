/*
 * Starts one POSIX thread with a chosen stack size, runs the caller's job on it and joins before
 * returning. The job and its name reach the thread through a ThreadJob on the caller's stack,
 * which stays valid because the caller waits.
 */
#include "platform/sized_thread.h"

#include <pthread.h>

#include <cstring>

namespace quorvel {

namespace {

struct ThreadJob {
  const char* name;
  const std::function<void()>* job;
};

void* thread_main(void* data) {
  auto* job = static_cast<ThreadJob*>(data);
  pthread_setname_np(pthread_self(), job->name);
  (*job->job)();
  return nullptr;
}

Error thread_error(int code) { return Error{"thread", std::strerror(code)}; }

}  // namespace

Result<void> run_on_sized_thread(const char* name, std::size_t stack_size,
                                 const std::function<void()>& job) {
  pthread_attr_t attr;
  if (int code = pthread_attr_init(&attr); code != 0) return thread_error(code);
  int code = pthread_attr_setstacksize(&attr, stack_size);
  ThreadJob data{name, &job};
  pthread_t thread;
  // When setting the stack size fails, no thread is created, but the attribute is still destroyed
  // below before the error is returned.
  if (code == 0) code = pthread_create(&thread, &attr, thread_main, &data);
  pthread_attr_destroy(&attr);
  if (code != 0) return thread_error(code);
  pthread_join(thread, nullptr);
  return success();
}

}  // namespace quorvel
