// Files on disk. Folders are made with mode 0777 and files with 0666, before the umask.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace quorvel {

namespace fs = std::filesystem;

// The whole file, or none when it cannot be read (missing, a folder, unreadable).
std::optional<std::string> read_file(const fs::path& path);

inline constexpr size_t kSmallFileCap = 4 * 1024 * 1024;

// One of this program's own small files (state, settings, markers, caches), where another program
// could have planted something else: only a regular file (a link to one is fine) of at most `cap`
// bytes is read. The open never waits, so a FIFO or a device reads as unreadable, as does a
// larger file; none then, as for a missing file.
std::optional<std::string> read_small_file(const fs::path& path, size_t cap = kSmallFileCap);

// Writes all of `bytes`, repeating after short or interrupted writes; answers 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Opens `path` for writing with mode 0666 before the umask: truncated, or for appending (the file
// must then exist). Answers -1 with errno set on failure.
int open_for_writing(const fs::path& path, bool append);

// Creates `dir` and its missing parents. The error's message is the system's text.
Result<void> create_dirs(const fs::path& dir);

// Writes `bytes` straight onto `path` (created or truncated).
Result<void> write_file(const fs::path& path, std::string_view bytes);

// For a file that must never be seen half-written: writes a temporary sibling
// "{path}.tmp-XXXXXX" (a fresh name, created exclusively and never through a link, so nothing
// planted beside `path` is written through), flushes it to disk and renames it over `path`. When
// the write or the rename fails the temporary file is removed; either way the old file stays whole
// until the new one is complete.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes);

struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds pause{250};
};

// A rename that DaVinci Resolve may block for a moment by holding a file: retried `attempts`
// times, `pause` apart. The error is the last attempt's.
Result<void> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep,
                               RetryPolicy policy = {});

// The system's text for an errno value.
std::string system_error_text(int error_number);

}  // namespace quorvel
