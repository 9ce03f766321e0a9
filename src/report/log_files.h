// Which logs a problem report may carry: the folders searched, the machine-wide data folder that
// is never read, the logs chosen in them and the two filters that keep secrets out. Nothing here
// reads file contents or keeps state; every call looks at the file system afresh. Called by the
// report builder and the report preview.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace quorvel {

struct LogFolders {
  std::vector<std::filesystem::path> manager;   // the product's own log folders
  std::vector<std::filesystem::path> resolve;   // DaVinci Resolve's, the first usable one is read
  std::vector<std::filesystem::path> excluded;  // nothing at or below these is collected
};

struct LogFileEntry {
  std::string zip_name;  // folder label, "/", file name
  std::filesystem::path path;
  uint64_t size = 0;
  bool operator==(const LogFileEntry&) const = default;
};

struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

LogFolders log_folders(const Paths& paths);
std::vector<LogFileEntry> collect_log_files(const LogFolders& folders);

// True for a name that must never be packed (key material, state, media, binaries, odd names).
bool is_sensitive_file(std::string_view name);
// Textual, ASCII case folded, "\" read as "/"; no link is resolved.
bool is_under_any_folder(const std::filesystem::path& path,
                         const std::vector<std::filesystem::path>& folders);
// Modification time following links; the epoch when it cannot be read.
FileTime file_mtime_or_epoch(const std::filesystem::path& path);

// The manager folders' log-name rule: "x.log" or "x.log.<digits>".
bool is_manager_log_name(std::string_view name);

}  // namespace quorvel
