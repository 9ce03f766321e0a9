#include "report/log_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

void set_mtime(const fs::path& path, int64_t seconds, int64_t nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> zip_names(const std::vector<LogFileEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.zip_name);
  return names;
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = dir.paths();
    folders = log_folders(paths);
  }
  fs::path manager(size_t i) { return folders.manager.at(i); }
  fs::path resolve_dir() { return folders.resolve.at(0); }

  TempDir dir;
  Paths paths;
  LogFolders folders;
};

TEST_F(LogFiles, FoldersAreBelowTheHomeAndTheExcludedOneBelowTheRoot) {
  fs::path home = *paths.home;
  ASSERT_EQ(folders.manager.size(), 3u);
  EXPECT_EQ(folders.manager[0], home / "Library/Logs/Quorvel");
  EXPECT_EQ(folders.manager[1], home / "Library/Application Support/Quorvel/logs");
  EXPECT_EQ(folders.resolve[1],
            home / "Library/Application Support/Blackmagic Design/DaVinci Resolve/Support/logs");
  EXPECT_EQ(folders.excluded, std::vector<fs::path>{paths.root / "Library/Application Support/Quorvel"});

  Paths homeless = paths;
  homeless.home.reset();
  LogFolders none = log_folders(homeless);
  EXPECT_TRUE(none.manager.empty() && none.resolve.empty());
  EXPECT_TRUE(collect_log_files(none).empty());
}

TEST_F(LogFiles, ManagerFolderKeepsThe24NewestInNameOrder) {
  for (int i = 0; i < 30; ++i) {
    fs::path log = manager(0) / ("app" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log");
    write_text(log, "x");
    set_mtime(log, 1'700'000'000 + (i * 7 % 30));  // times shuffled against the names
  }
  auto names = zip_names(collect_log_files(folders));
  ASSERT_EQ(names.size(), 24u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The six oldest (offsets 0..5) are dropped: i*7%30 < 6 for i = 0, 13, 26, 9, 22, 5.
  for (const char* dropped : {"app00.log", "app13.log", "app26.log", "app09.log", "app22.log", "app05.log"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("quorvel_logs/") + dropped), 0)
        << dropped;
  }
}

TEST_F(LogFiles, NamesLinksAndLabels) {
  // The first folder is missing; the second is used and keeps its label.
  fs::path second = manager(1);
  for (const char* name : {"App.LOG", "app.log.7", ".app.log", "monkey.log", "token.log",
                           "Passwords.log", "state.json.log", "app:1.log", "app.log.1a",
                           ".log.1", "app.log.", "x.log.y.log.1", "notes.txt"}) {
    write_text(second / name, "x");
  }
  fs::create_directories(second / "dir.log");
  fs::create_symlink(second / "App.LOG", second / "link.log");
  auto names = zip_names(collect_log_files(folders));
  EXPECT_EQ(names, (std::vector<std::string>{"quorvel_logs_2/.app.log", "quorvel_logs_2/App.LOG",
                                             "quorvel_logs_2/app.log.7"}));
}

TEST_F(LogFiles, ResolveFolderNamedFilesAndThreeNewestMainLogs) {
  fs::path logs = resolve_dir();
  for (const char* name : {"ResolveDebug.TXT", "RESOLVE_GRAPHICS_LOG.txt", "davinci_resolve.log.old",
                           "davinci_resolve.log.", "davinci_resolve.txt"}) {
    write_text(logs / name, "x");
  }
  const char* mains[] = {"davinci_resolve.log", "DaVinci_Resolve.log.12", "davinci_resolve.log.007",
                         "davinci_resolve.log.1", "davinci_resolve.log.2"};
  int64_t t = 1'700'000'000;
  for (const char* name : mains) {
    write_text(logs / name, "x");
    set_mtime(logs / name, t--);
  }
  write_text(folders.resolve[1] / "davinci_resolve.log", "ignored: the first folder exists");
  auto names = zip_names(collect_log_files(folders));
  ASSERT_EQ(names.size(), 5u);
  std::vector<std::string> named(names.begin(), names.begin() + 2);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"resolve_logs/RESOLVE_GRAPHICS_LOG.txt",
                                             "resolve_logs/ResolveDebug.TXT"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"resolve_logs/davinci_resolve.log",
                                      "resolve_logs/DaVinci_Resolve.log.12",
                                      "resolve_logs/davinci_resolve.log.007"}));
}

TEST_F(LogFiles, EqualTimesCountTheSmallerNameAsNewer) {
  fs::path logs = resolve_dir();
  for (const char* name : {"davinci_resolve.log.4", "davinci_resolve.log.3", "davinci_resolve.log.2",
                           "davinci_resolve.log.1"}) {
    write_text(logs / name, "x");
    set_mtime(logs / name, 1'700'000'000, 5);
  }
  EXPECT_EQ(zip_names(collect_log_files(folders)),
            (std::vector<std::string>{"resolve_logs/davinci_resolve.log.1",
                                      "resolve_logs/davinci_resolve.log.2",
                                      "resolve_logs/davinci_resolve.log.3"}));
}

TEST_F(LogFiles, AnEmptyFirstResolveFolderHidesTheSecond) {
  fs::create_directories(resolve_dir());
  write_text(folders.resolve[1] / "davinci_resolve.log", "x");
  EXPECT_TRUE(collect_log_files(folders).empty());
}

TEST(LogFilters, SensitiveNames) {
  for (const char* name : {"notes.JSON", "x.h", "a..b.log", "c:x.log", "monkey.log", "devicelog.txt",
                           "x.log.json", "quorvel_logs_licence.log", "dir/clip.MOV"}) {
    EXPECT_TRUE(is_sensitive_file(name)) << name;
  }
  for (const char* name : {"", "report.txt", "archive.tar.gz", "x.log", "x.json.log", "app.log.3"}) {
    EXPECT_FALSE(is_sensitive_file(name)) << name;
  }
}

TEST(LogFilters, UnderAnyFolderIsTextualAndFoldsAsciiCase) {
  std::vector<fs::path> excluded = {"/Library/Application Support/Quorvel"};
  EXPECT_TRUE(is_under_any_folder("/library/application support/QUORVEL/logs/a.log", excluded));
  EXPECT_TRUE(is_under_any_folder("/Library/Application Support/Quorvel", excluded));
  EXPECT_FALSE(is_under_any_folder("/Library/Application Support/Quorvel2/a.log", excluded));
  EXPECT_TRUE(is_under_any_folder("C:\\Library\\x", {"c:/library/"}));
  EXPECT_FALSE(is_under_any_folder("/a", {""}));
  EXPECT_TRUE(is_under_any_folder("/anything", {"/"}));
}

TEST(LogFilters, MissingFileCountsAsTheEpoch) {
  EXPECT_EQ(file_mtime_or_epoch("/nonexistent/file"), FileTime{});
}

}  // namespace
}  // namespace quorvel
