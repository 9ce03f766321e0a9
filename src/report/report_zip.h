// The problem report's ZIP, built in memory: info.json, message.txt and the chosen logs, each log
// cut to its last part when large and passed through the privacy filter. Reads files, writes
// nothing to disk, keeps no state. Only the report builder calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "report/log_files.h"

namespace quorvel {

struct ReportInput {
  std::string manager_version;
  std::optional<std::string> plugin_version;
  std::optional<std::string> runtime_version;
  std::optional<std::string> models_version;
  std::string message_txt;
  std::vector<LogFileEntry> files;
  std::optional<std::string> os;
  std::optional<std::string> gpu;
  std::optional<std::string> resolve_version;
};

// The logs a report carries, each under the entry name it goes by, decided once for the ZIP and
// for the preview so the two never differ. A log is kept out by the filters that keep secrets and
// the machine-wide data folder out (its file name and its entry name, the `excluded` folders),
// when it cannot be opened for reading as a regular file (see open_log), and when it is a file
// already taken. Names are blanked by the rules that blank a log's text, so a
// token used as a file name is neither sent nor shown as the name it goes by; a blanked name, or
// one that shows bytes that are not UTF-8 as U+FFFD, that meets a name already taken is numbered
// " (2)" and up before its extension.
std::vector<LogFileEntry> report_log_entries(const std::vector<LogFileEntry>& files,
                                             const std::vector<std::filesystem::path>& excluded);

struct FileTail {
  uint64_t size = 0;  // at opening
  bool shortened = false;
  std::string bytes;
};

// A log opened for reading: only a regular file. A symbolic link is refused rather than followed:
// the logs were chosen as plain files, and a link put in place since then could point anywhere.
// The open never waits, so a FIFO put in a log's place cannot hold it.
Result<UniqueFd> open_log(const std::filesystem::path& path);

// The last `limit` bytes of a regular file (opened by open_log), from the first line start among
// them.
Result<FileTail> read_file_tail(const std::filesystem::path& path, uint64_t limit);

// The same bytes as read_file_tail, handed out in pieces that end at a line feed (the last one
// may not), so a log is blanked and compressed without ever being whole in memory.
class TailReader {
 public:
  static Result<TailReader> open(const std::filesystem::path& path, uint64_t limit);
  // A log that open_log opened.
  static Result<TailReader> open(UniqueFd log, uint64_t limit);

  uint64_t size() const { return size_; }
  bool shortened() const { return shortened_; }
  // The next piece; empty at the end. Valid until the next call.
  Result<std::string_view> next();

 private:
  TailReader(UniqueFd fd, uint64_t size, uint64_t start, uint64_t count, bool shortened);
  Result<bool> fill();  // false at the end of the kept bytes

  UniqueFd fd_;
  uint64_t size_, offset_, left_;
  bool shortened_;
  bool first_line_pending_;
  std::string buffer_;  // bytes read and not yet handed out
  std::string piece_;
};

// The error code of a build that stopped because the archive would be larger than its size cap.
inline constexpr std::string_view kZipOverCap = "over_cap";

// `workers` threads read, blank and compress the logs (0: a few, by the machine); the bytes do not
// depend on it. A failure's message is the ZIP or JSON writer's text. With a `size_cap`, the build
// stops as soon as the archive would pass it (an error with the code kZipOverCap): a report far
// over the cap is never held whole, and a build that fits is the same as without the cap.
// `bytes_built`, when given, is told how large the archive had grown when the build ended,
// finished or stopped.
Result<std::string> build_report_zip(const ReportInput& input, uint64_t per_file_limit,
                                     const Paths& paths, const Clock& clock, unsigned workers = 0,
                                     std::optional<uint64_t> size_cap = std::nullopt,
                                     uint64_t* bytes_built = nullptr);

// The note put in front of a shortened log.
std::string shortened_note(uint64_t size);

}  // namespace quorvel
