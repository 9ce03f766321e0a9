// Work that could hang for good when a fault returns (an open that waits on a FIFO), run in a
// child process, so the test reports the hang instead of waiting for it; and what such a child
// sets up for itself to meet a fault that the test cannot make otherwise (a full disk).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorvel::testing {

// Forks; the child runs `work` and exits with its answer, never returning into the test.
pid_t fork_child(const std::function<int()>& work);

// Waits for `child` and answers its exit status (128 + the signal when one ended it), or none when
// it had not ended within `deadline` (the child is then killed).
std::optional<int> wait_child(pid_t child, std::chrono::milliseconds deadline);

// Runs `work` in a child (see fork_child) and answers its exit status (128 + the signal when one
// ended it), or none when it had not ended within `deadline` (the child is then killed).
std::optional<int> run_in_child(const std::function<int()>& work,
                                std::chrono::milliseconds deadline);

// For a child: files it writes stop growing at `bytes`, and the write that would pass that answers
// EFBIG ("File too large") instead of a signal, as a write to a full disk answers ENOSPC.
void limit_file_size(size_t bytes);

// The account that a child of a test run as root drops to, to meet what an ordinary user meets:
// permission bits never stop root, and CI runs as root.
inline constexpr uid_t kNobody = 65534;

// For a child of a test run as root: gives up root for kNobody, groups included. Answers whether
// it did.
bool become_nobody();

// Makes `folder` (created when missing) kNobody's own, and lets everyone through the folders from
// `top` down to it, for a child that becomes kNobody. What `folder` holds keeps its owner.
void hand_to_nobody(const std::filesystem::path& top, const std::filesystem::path& folder);

}  // namespace quorvel::testing
