/*
 * Runs test work in a forked child and bounds how long the parent waits for it, and gives such a
 * child ways to meet faults from inside: a file size cap, the nobody account, and folders that
 * account may reach. run_in_child is fork_child followed by wait_child; the other helpers act on
 * the process or folders they are given.
 */
#include "support/child_deadline.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace quorvel::testing {

pid_t fork_child(const std::function<int()>& work) {
  // Buffers are flushed again in the child before _exit, since _exit itself writes none of them.
  std::fflush(nullptr);  // nothing buffered before the fork is written twice
  pid_t child = ::fork();
  if (child == 0) {
    int status = work();
    std::fflush(nullptr);
    // The test's own state (its folders, its servers) belongs to the parent: no destructor runs.
    ::_exit(status);
  }
  return child;
}

std::optional<int> run_in_child(const std::function<int()>& work,
                                std::chrono::milliseconds deadline) {
  pid_t child = fork_child(work);
  // A failed fork answers none, the same as a child that outran its deadline.
  if (child < 0) return std::nullopt;
  return wait_child(child, deadline);
}

std::optional<int> wait_child(pid_t child, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // Polls every 10 ms instead of blocking, so the deadline is kept; waitpid answers 0 while the
  // child still runs.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    // Past the deadline the child is killed and then reaped with a blocking wait, so no zombie is
    // left.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by SIGKILL (9) answers 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void limit_file_size(size_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard limits are both set to `bytes`, so an unprivileged child cannot lift the cap
  // again.
  rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

bool become_nobody() {
  // Groups and gid go first: once the uid is no longer root, the process may no longer change
  // them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

void hand_to_nobody(const std::filesystem::path& top, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  // Walks up from folder, adding only the search bits, and stops at top or at the top of the path
  // when top is not above folder.
  for (fs::path through = folder;; through = through.parent_path()) {
    fs::permissions(through, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    if (through == top || through == through.parent_path()) break;
  }
  // Only folder itself changes owner; errno is read right after chown fails, before anything can
  // overwrite it.
  if (::chown(folder.c_str(), kNobody, kNobody) != 0) {
    throw fs::filesystem_error("chown", folder, std::error_code(errno, std::generic_category()));
  }
}

}  // namespace quorvel::testing
