/*
 * Chooses which log files go into a report. log_folders names the manager and Resolve log folders
 * under the home folder, plus one excluded system folder. collect_log_files lists the regular
 * files there and keeps names that look like logs and pass is_sensitive_file. It caps each set to
 * its newest files and labels each entry by the folder it came from. Sensitivity is judged from
 * words, extensions and path marks in the lower-cased name.
 */
#include "report/log_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/text.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// At most this many newest logs are taken from each manager folder, and this many of Resolve's
// main logs from the chosen Resolve folder.
constexpr size_t kManagerFolderLimit = 24;
constexpr size_t kResolveMainLogLimit = 3;

// Matched as substrings anywhere in the lower-cased name, so "keyframe.log" is refused for holding
// "key".
constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "key",      "token",  "secret",   "sealed",     "payload",      "licen",        "credential",
    "password", "passwd", "device",   "keychain",   "state.json",   "manager.json", "activation"};

constexpr std::array<std::string_view, 44> kSensitiveExtensions = {
    "cube", "bin",  "qvsl", "qvpl", "pem", "p12", "pfx", "enc", "db",   "sqlite", "json",
    "ofx",  "dll",  "exe",  "dylib", "so", "h",   "dat", "drp", "drx",  "mov",    "mp4",
    "mxf",  "braw", "r3d",  "dpx",  "exr", "ari", "arx", "crm", "nef",  "dng",    "cr2",
    "cr3",  "arw",  "jpg",  "jpeg", "png", "tif", "tiff", "wav", "aac", "mp3",    "zip"};

struct LogFile {
  std::string name;
  fs::path path;
  uint64_t size = 0;
};

// One folder joined with a relative part, never doubling the separator.
fs::path join(const fs::path& folder, std::string_view relative) {
  // Trailing slashes are stripped, so "/a/" joined with "b" gives "/a/b", while the root stays "/"
  // and gives "/b".
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != "/") text += '/';
  return fs::path(text + std::string(relative));
}

std::string normalised(const fs::path& path) {
  // Lower-casing and turning backslashes into slashes make the folder comparison ignore ASCII case
  // and either separator.
  std::string text = ascii_lowercase(lossy_utf8(path.native()));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_resolve_main_log_name(std::string_view name) {
  std::string lower = ascii_lowercase(name);
  constexpr std::string_view kMain = "davinci_resolve.log";
  if (lower == kMain) return true;
  // "davinci_resolve.log.3" qualifies; "davinci_resolve.log." and "davinci_resolve.log.old" do
  // not.
  return starts_with(lower, std::string(kMain) + ".") &&
         all_digits(std::string_view(lower).substr(kMain.size() + 1));
}

// The folder's regular files (a link is not one), in listing order; none when it cannot be listed.
std::vector<LogFile> list_regular_files(const fs::path& folder) {
  std::vector<LogFile> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return files;
  // A listing error part way through ends the list with what was found so far.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    fs::path name = it->path().filename();
    fs::path path = join(folder, name.native());
    struct stat status {};
    // lstat keeps a link from counting, even one that leads to a regular file; an entry that
    // cannot be examined is skipped.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    files.push_back({lossy_utf8(name.native()), path, static_cast<uint64_t>(status.st_size)});
  }
  return files;
}

void sort_logs_by_name(std::vector<LogFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
}

// Each file's time is read once, so a file touched during the sort cannot upset the order.
void sort_logs_newest_first(std::vector<LogFile>& files) {
  std::vector<std::pair<FileTime, LogFile>> timed;
  timed.reserve(files.size());
  for (auto& file : files) timed.emplace_back(file_mtime_or_epoch(file.path), std::move(file));
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    // Newer files come first; equal times fall back to name order, so the result does not depend
    // on listing order.
    if (a.first != b.first) return a.first > b.first;
    return a.second.name < b.second.name;
  });
  files.clear();
  for (auto& [time, file] : timed) files.push_back(std::move(file));
}

std::string manager_label(size_t position) {
  // Position 0 gives "quorvel_logs", position 1 gives "quorvel_logs_2", and so on.
  return position == 0 ? "quorvel_logs" : "quorvel_logs_" + std::to_string(position + 1);
}

void append_entries(std::vector<LogFileEntry>& entries, const std::string& label,
                    const std::vector<LogFile>& files) {
  for (const auto& file : files) entries.push_back({label + "/" + file.name, file.path, file.size});
}

bool is_directory_following_links(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

LogFolders log_folders(const Paths& paths) {
  LogFolders folders;
  folders.excluded.push_back(paths.system("/Library/Application Support/Quorvel"));
  // Without a home folder only the exclusion is set, so nothing is collected.
  if (!paths.home || paths.home->empty()) return folders;
  const fs::path& home = *paths.home;
  folders.manager = {
      join(home, "Library/Logs/Quorvel"),
      join(home, "Library/Application Support/Quorvel/logs"),
      join(home,
           "Library/Containers/com.blackmagic-design.DaVinciResolveLite/Data/Library/Logs/Quorvel"),
  };
  fs::path resolve = join(home, "Library/Application Support/Blackmagic Design/DaVinci Resolve");
  folders.resolve = {join(resolve, "logs"), join(resolve, "Support/logs")};
  return folders;
}

bool is_manager_log_name(std::string_view name) {
  std::string lower = ascii_lowercase(name);
  if (ends_with(lower, ".log")) return true;
  size_t at = lower.find(".log.");
  // A ".log." at the very start leaves no base name, so ".log.1" is refused while "app.log.12"
  // passes. Any name ending in ".log" already passed above, ".log" itself included.
  if (at == std::string::npos || at == 0) return false;
  return all_digits(std::string_view(lower).substr(at + 5));
}

std::vector<LogFileEntry> collect_log_files(const LogFolders& folders) {
  std::vector<LogFileEntry> entries;
  for (size_t position = 0; position < folders.manager.size(); ++position) {
    const fs::path& folder = folders.manager[position];
    // A skipped manager folder still uses up its position, so the labels of later folders keep
    // their numbers.
    if (is_under_any_folder(folder, folders.excluded)) continue;
    std::vector<LogFile> logs;
    for (auto& file : list_regular_files(folder)) {
      if (is_manager_log_name(file.name) && !is_sensitive_file(file.name)) {
        logs.push_back(std::move(file));
      }
    }
    // Sorting newest first lets the cap keep the most recent files; they are then put back in name
    // order for the report.
    sort_logs_newest_first(logs);
    if (logs.size() > kManagerFolderLimit) logs.resize(kManagerFolderLimit);
    sort_logs_by_name(logs);
    append_entries(entries, manager_label(position), logs);
  }

  // Only the first Resolve folder that is a directory (a link to one counts) and is not excluded
  // is read; any later one is ignored.
  auto chosen = std::find_if(folders.resolve.begin(), folders.resolve.end(), [&](const auto& f) {
    return !is_under_any_folder(f, folders.excluded) && is_directory_following_links(f);
  });
  if (chosen == folders.resolve.end()) return entries;

  // The two named Resolve files are kept whatever their age and are placed before the main logs;
  // the folder is listed again for the main logs.
  std::vector<LogFile> named;
  for (auto& file : list_regular_files(*chosen)) {
    if ((ascii_iequals(file.name, "resolve_graphics_log.txt") ||
         ascii_iequals(file.name, "ResolveDebug.txt")) &&
        !is_sensitive_file(file.name)) {
      named.push_back(std::move(file));
    }
  }
  std::vector<LogFile> main_logs;
  for (auto& file : list_regular_files(*chosen)) {
    if (is_resolve_main_log_name(file.name) && !is_sensitive_file(file.name)) {
      main_logs.push_back(std::move(file));
    }
  }
  sort_logs_newest_first(main_logs);
  // Resolve's main logs stay in newest-first order, unlike the manager logs, which are sorted back
  // by name.
  if (main_logs.size() > kResolveMainLogLimit) main_logs.resize(kResolveMainLogLimit);
  append_entries(entries, "resolve_logs", named);
  append_entries(entries, "resolve_logs", main_logs);
  return entries;
}

bool is_sensitive_file(std::string_view name) {
  std::string lower = ascii_lowercase(name);
  for (auto word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::string_view base = lower;
  // The extension comes from the piece after the last separator of either kind, so "a.b/c" has
  // none.
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = base.substr(dot + 1);
    for (auto sensitive : kSensitiveExtensions) {
      if (extension == sensitive) return true;
    }
  }
  return lower.find("..") != std::string::npos || lower.find(':') != std::string::npos;
}

bool is_under_any_folder(const fs::path& path, const std::vector<fs::path>& folders) {
  std::string p = normalised(path);
  for (const auto& folder : folders) {
    std::string f = normalised(folder);
    if (f.empty()) continue;
    // An exact match counts before trimming. After trimming, a path matches only below a whole
    // folder name, so "/a/bc" is not under "/a/b".
    if (p == f) return true;
    while (!f.empty() && f.back() == '/') f.pop_back();
    if (starts_with(p, f + "/")) return true;
  }
  return false;
}

FileTime file_mtime_or_epoch(const fs::path& path) {
  struct stat status {};
  // stat follows links; a file it cannot read gets a default FileTime rather than an error.
  if (::stat(path.c_str(), &status) != 0) return {};
  return {static_cast<int64_t>(status.st_mtim.tv_sec), static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

}  // namespace quorvel
