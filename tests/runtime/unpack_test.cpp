/*
 * Tests the unpacking of ZIP archives into a folder and the check of an unpacked tree against its
 * manifest. Each test builds its archive with Python's zipfile through make_zip, unpacks it with
 * unzip_into into a "dest" folder inside a TempDir, and then looks at the tree on disk or at the
 * error message. An UnpackedFiles handed to unzip_into collects the hashes taken while writing,
 * and the same object handed to verify_runtime_manifest lets the check use those hashes instead of
 * reading the files again. Table tests keep their rows in static vectors and are run once per row
 * index, and rows that may block on a FIFO run through without_waiting.
 */
#include "runtime/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sha256.h"
#include "support/case_table.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a ZIP with Python's zipfile, entry by entry as given: name, content (repeated "repeat"
// times), the system that made it and its external attributes, and a "stated" size that the
// headers claim in place of the real one. A "~" in a name becomes a NUL byte in the stored name,
// and a "\x7f" the byte 0xFF, which no UTF-8 text holds.
void make_zip(const fs::path& out, const json& entries) {
  // The script first writes each entry with the system and attributes it is given. It then patches
  // the finished bytes: it walks every central-directory record, zeroes the attributes of entries
  // that ask for 0, and writes a "stated" size over both that record and the local header it
  // points at. After that, every "~" in the file becomes NUL and each "\x7f" in a name becomes
  // 0xFF. Those byte changes are made only after zipfile is done, because zipfile would reject
  // such names or rewrite such fields.
  static const char* kScript = R"(
import json, sys, zipfile
out, entries = sys.argv[1], json.load(open(sys.argv[2]))
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        info = zipfile.ZipInfo(e['name'])
        info.create_system = e.get('system', 3)
        info.external_attr = e.get('attr', 0)
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, e.get('data', '') * e.get('repeat', 1))
data = bytearray(open(out, 'rb').read())
# zipfile never writes external attributes of 0, so those are set in the central directory here.
at = data.find(b'PK\1\2')
while at >= 0:
    length = int.from_bytes(data[at + 28:at + 30], 'little')
    name = data[at + 46:at + 46 + length].decode()
    if any(e['name'] == name and e.get('attr') == 0 for e in entries):
        data[at + 38:at + 42] = bytes(4)
    for e in entries:
        if e['name'] == name and 'stated' in e:
            stated = e['stated'].to_bytes(4, 'little')
            local = int.from_bytes(data[at + 42:at + 46], 'little')
            data[at + 24:at + 28] = stated
            data[local + 22:local + 26] = stated
    at = data.find(b'PK\1\2', at + 46)
if any('~' in e['name'] for e in entries):
    data = data.replace(b'~', b'\0')
for e in entries:
    if '\x7f' in e['name']:
        data = data.replace(e['name'].encode(), e['name'].encode().replace(b'\x7f', b'\xff'))
open(out, 'wb').write(data)
)";
  // The entry list travels to Python as a JSON file beside the archive rather than on the command
  // line, and it is removed once the run ends.
  fs::path listing = out.string() + ".entries.json";
  write_text(listing, entries.dump());
  ProcessSpec spec;
  // The script is passed inline with -c, so the archive path and the listing path arrive as
  // sys.argv[1] and sys.argv[2].
  spec.argv = {"python3", "-c", kScript, out.string(), listing.string()};
  auto done = run_process(spec);
  fs::remove(listing);
  // If the run fails, the message shows Python's stderr, or the launch error when python3 could
  // not be started at all.
  ASSERT_TRUE(done && done->succeeded()) << (done ? done->err : done.error().message);
}

// ZIP keeps a Unix mode in the high 16 bits of the external attributes. For example, the default
// 0100644 (a regular file, rw-r--r--) is 33188, and shifted left by 16 that is 2175008768. This is
// past the range of a 32-bit int, so the shift is done in int64_t.
json file(const std::string& name, const std::string& data, int unix_mode = 0100644) {
  return {{"name", name}, {"data", data}, {"attr", static_cast<int64_t>(unix_mode) << 16}};
}

// lstat reports a link as a link and a FIFO as a FIFO without following or opening it. If the call
// fails, the zero-filled struct makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode;
}

// Every path below `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(entry.path().lexically_relative(root).string());
  }
  // The names are sorted so the result can be compared with a fixed list in the table, whatever
  // order the file system lists them in.
  std::sort(found.begin(), found.end());
  return found;
}

// Runs `work` on a thread of its own. Should it still wait after a while (on a FIFO below
// `folder`), the test fails and both ends of every such FIFO are opened once, so the work can end.
template <class Work>
auto without_waiting(const fs::path& folder, Work work) {
  // std::launch::async puts the work on its own thread, so a work that blocks on open() of a FIFO
  // blocks only that thread while this one waits with a timeout.
  auto done = std::async(std::launch::async, work);
  std::vector<int> held;
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the work waited on a FIFO";
    // The read end is opened first and kept open. That way the following non-blocking open for
    // writing finds a reader and succeeds instead of failing with ENXIO. A work waiting to open
    // for reading then finds a writer, and a work waiting to open for writing finds the held
    // reader.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_fifo()) continue;
      held.push_back(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK));
      ::close(::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK));
    }
  }
  // get() waits until the work has returned. Only after that are the held read ends closed, so
  // they stay open for as long as the work might still need them.
  auto result = done.get();
  for (int fd : held) ::close(fd);
  return result;
}

// Each row holds archive entries that name paths outside the destination, together with the exact
// tree expected afterwards in the "box" folder that encloses "dest".
struct HostileCase {
  const char* name;
  json entries;
  std::vector<std::string> box_after;  // everything in the box around the destination
};

const std::vector<HostileCase>& hostile_cases() {
  // In "parent" the safe entry "ok" comes before the bad one and is still present at the end, so
  // the refusal happens when the bad entry is reached. The "~" in "nul_byte" is stored as a NUL
  // byte, so the name read from the archive holds a NUL before "/../../y".
  static const std::vector<HostileCase> cases = {
      {"parent", json::array({file("ok", "1"), file("../x", "evil")}), {"dest", "dest/ok"}},
      {"absolute", json::array({file("/quorvel-unzip-abs-test", "evil")}), {"dest"}},
      {"climbs_later", json::array({file("a/../../x", "evil")}), {"dest"}},
      {"deep_climb", json::array({file("a/b/../../../x", "evil")}), {"dest"}},
      {"nul_byte", json::array({file("x~/../../y", "evil")}), {"dest"}},
  };
  return cases;
}

class HostileZips : public ::testing::TestWithParam<size_t> {};

// The row index comes from the test parameter and selects a row of hostile_cases.
TEST_P(HostileZips, WriteNothingOutsideTheFolder) {
  const auto& row = hostile_cases()[GetParam()];
  TempDir dir;
  make_zip(dir / "a.zip", row.entries);
  fs::create_directories(dir / "box/dest");
  // Because "dest" sits inside "box", tree() of the box would show anything written one level
  // above dest, such as "box/x" from "../x".
  auto result = unzip_into(dir / "a.zip", dir / "box/dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the download holds an unsafe path");
  EXPECT_EQ(tree(dir / "box"), row.box_after);
  // The absolute entry would land at the root of the file system, outside both the box and the
  // TempDir, so that path is checked on its own.
  EXPECT_FALSE(fs::exists("/quorvel-unzip-abs-test"));
}

QUORVEL_CASE_TABLE(HostileZips, hostile_cases);

// The entries cover the cases where the attributes decide the result. There is a setuid mode, a
// symlink mode, DOS-made entries whose low attribute bits are DOS flags (0x01 read-only, 0x20
// archive), an entry with all attributes zero, an empty folder entry, and a name that climbs but
// stays inside.
TEST(Unpack, EntriesLandInsideWithTheirPermissionBitsOnly) {
  TempDir dir;
  json entries = json::array({
      file("bin/python3", "#!/bin/sh\n", 0100755),
      file("bin/setuid", "x", 0104755),
      {{"name", "lib/link"}, {"data", "/etc/passwd"}, {"attr", int64_t{0120777} << 16}},
      {{"name", "readonly.txt"}, {"data", "r"}, {"system", 0}, {"attr", 0x01}},
      {{"name", "dos.txt"}, {"data", "d"}, {"system", 0}, {"attr", 0x20}},
      {{"name", "plain.txt"}, {"data", "p"}, {"attr", 0}},
      {{"name", "empty/"}, {"attr", int64_t{040755} << 16}},
      file("a/../b.txt", "b"),
  });
  make_zip(dir / "a.zip", entries);
  fs::create_directories(dir / "dest");
  // The umask is set to 022 so that the modes derived from 0666 are predictable, and it is put
  // back right after the call.
  mode_t mask = ::umask(022);
  auto result = unzip_into(dir / "a.zip", dir / "dest");
  ::umask(mask);
  ASSERT_TRUE(result) << result.error().message;
  // Of the eight entries, "empty/" is a folder, so the count of written files is 7.
  EXPECT_EQ(*result, 7u);
  fs::path dest = dir / "dest";
  EXPECT_EQ(mode_of(dest / "bin/python3") & 07777, 0755u);
  // 0104755 keeps only its permission bits: the setuid bit 04000 is dropped and 0755 remains.
  EXPECT_EQ(mode_of(dest / "bin/setuid") & 07777, 0755u);
  // The link entry is written as a regular file that holds the link's target text, so nothing on
  // disk points to /etc/passwd.
  EXPECT_TRUE(S_ISREG(mode_of(dest / "lib/link")));
  EXPECT_EQ(read_text(dest / "lib/link"), "/etc/passwd");
  EXPECT_EQ(mode_of(dest / "readonly.txt") & 07777, 0444u);
  // The DOS archive flag (0x20) on an entry made on DOS gives 0664 even under umask 022, unlike
  // the zero-attribute entry below.
  EXPECT_EQ(mode_of(dest / "dos.txt") & 07777, 0664u);
  EXPECT_EQ(mode_of(dest / "plain.txt") & 07777, 0644u);  // 0666 less the umask
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  // "a/../b.txt" is resolved to "b.txt" inside dest, and the folder "a" is never made.
  EXPECT_EQ(read_text(dest / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(dest / "a"));
}

// Something planted among the work files where the archive or an entry's file goes.
struct PlantedCase {
  const char* name;
  std::function<void(const fs::path& dir)> plant;
  std::string error;  // empty: unpacked, with the entry's file in place of what was planted
};

const std::vector<PlantedCase>& planted_cases() {
  static const std::vector<PlantedCase> cases = {
      {"archive_is_a_fifo",
       [](const fs::path& dir) {
         // A FIFO at the archive's path would make a plain open for reading block until a writer
         // appears. The expected error shows that the file type is checked without waiting.
         fs::remove(dir / "a.zip");
         ASSERT_EQ(::mkfifo((dir / "a.zip").c_str(), 0600), 0);
       },
       "not a regular file"},
      {"archive_is_a_link",
       [](const fs::path& dir) {
         fs::rename(dir / "a.zip", dir / "elsewhere.zip");
         // The message is the system's text for ELOOP, which is what an open that refuses to
         // follow a final link reports.
         fs::create_symlink(dir / "elsewhere.zip", dir / "a.zip");
       },
       "Too many levels of symbolic links"},
      {"link_at_an_entry",
       [](const fs::path& dir) { fs::create_symlink(dir / "outside", dir / "dest/lib/x.py"); }, ""},
      {"fifo_at_an_entry",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "dest/lib/x.py").c_str(), 0600), 0); },
       ""},
  };
  return cases;
}

class PlantedWorkFiles : public ::testing::TestWithParam<size_t> {};

// The row index comes from the test parameter and selects a row of planted_cases.
TEST_P(PlantedWorkFiles, AreNeitherFollowedNorWaitedOn) {
  const auto& row = planted_cases()[GetParam()];
  TempDir dir;
  make_zip(dir / "a.zip", json::array({file("lib/x.py", "entry")}));
  write_text(dir / "outside", "outside");
  fs::create_directories(dir / "dest/lib");
  row.plant(dir.path());
  // Two rows leave a FIFO where the code opens files, so the call runs under without_waiting. If
  // the call blocks, the test fails and the FIFOs are opened so the call can end.
  auto result =
      without_waiting(dir.path(), [&] { return unzip_into(dir / "a.zip", dir / "dest"); });
  if (row.error.empty()) {
    ASSERT_TRUE(result) << result.error().message;
    // symlink_status makes sure that the path itself is now a regular file, not a link that leads
    // to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "dest/lib/x.py")));
    EXPECT_EQ(read_text(dir / "dest/lib/x.py"), "entry");
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.error);
    EXPECT_FALSE(fs::exists(dir / "dest/lib/x.py"));
  }
  // The link row points at "outside". The file still holding its own text shows that the entry's
  // bytes did not go through the link.
  EXPECT_EQ(read_text(dir / "outside"), "outside");
}

QUORVEL_CASE_TABLE(PlantedWorkFiles, planted_cases);

TEST(Unpack, ArchivesThatCannotBeReadSayWhy) {
  TempDir dir;
  // For a missing archive, the message is only the system's text for ENOENT, with nothing added in
  // front.
  auto missing = unzip_into(dir / "missing.zip", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  write_text(dir / "not.zip", "this is no zip archive at all");
  auto invalid = unzip_into(dir / "not.zip", dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("the download is not a valid zip ("))
      << invalid.error().message;

  make_zip(dir / "a.zip", json::array({file("x/y", "1")}));
  fs::create_directories(dir / "dest");
  // A file stands where the entry needs the folder "x". The test only requires some message, not a
  // fixed one.
  write_text(dir / "dest/x", "a file where a folder goes");
  auto blocked = unzip_into(dir / "a.zip", dir / "dest");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
}

// Only ENOSPC and EDQUOT are worded as a full disk. Every other errno keeps the plain "could not
// unpack" prefix with the system's text in parentheses.
TEST(Unpack, AWriteFailureIsOneCleanFragmentThatBlamesTheDiskOnlyWhenItIsFull) {
  struct Case {
    int error_number;
    std::string fragment;
  };
  const Case cases[] = {
      {ENOSPC, "could not unpack because the disk is full (No space left on device)"},
      {EDQUOT, "could not unpack because the disk is full (Disk quota exceeded)"},
      {ENAMETOOLONG, "could not unpack (File name too long)"},
      {EFBIG, "could not unpack (File too large)"},
      {EIO, "could not unpack (Input/output error)"},
      {EISDIR, "could not unpack (Is a directory)"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(unpack_write_error(row.error_number), row.fragment) << row.error_number;
  }
}

TEST(Unpack, ANameTooLongForTheDiskSaysSoWithoutAskingAboutTheDisk) {
  TempDir dir;
  // A single name part of 304 characters is longer than file systems commonly allow for one part,
  // so creating it fails with ENAMETOOLONG.
  make_zip(dir / "a.zip", json::array({file("lib/" + std::string(300, 'n') + ".py", "x")}));
  fs::create_directories(dir / "dest");
  auto result = unzip_into(dir / "a.zip", dir / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "could not unpack (File name too long)");
}

// A file larger than the process may write fails its write the way a full disk would, but is not
// one; the unpacking runs in a child that carries the size limit.
TEST(Unpack, AFailedWriteNamesTheSystemsReason) {
  // The 64 KiB entry is sixteen times the 4096-byte size limit that the child sets.
  TempDir dir;
  make_zip(dir / "a.zip", json::array({file("big.bin", std::string(64 * 1024, 'b'))}));
  fs::create_directories(dir / "dest");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The limit is set in a forked child so it never applies to the test process itself. The child's
  // only way to report back is the pipe.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = unzip_into(dir / "a.zip", dir / "dest");
    // "<unpacked>" stands for a success, so an unpack that wrongly succeeds shows up as a clear
    // mismatch in the parent.
    std::string message = result ? "<unpacked>" : result.error().message;
    (void)!::write(pipe_ends[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char buffer[256];
  // read returns 0 once the child has exited and closed its write end. The loop therefore collects
  // the whole message, however it was split.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(message, "could not unpack (File too large)");
}

TEST(Unpack, AnArchiveThatUnpacksPastTheLimitWritesNothing) {
  TempDir dir;
  // Entry "a" holds 1 byte and "b" holds "y" 600 times, so the archive unpacks to 601 bytes in
  // all.
  make_zip(dir / "a.zip",
           json::array({file("a", "x", 0100644), {{"name", "b"}, {"data", "y"}, {"repeat", 600}}}));
  fs::create_directories(dir / "dest");
  // The cap is checked against the sum of all entries before the first one is written, which is
  // why dest is still empty after the 600-byte refusal.
  auto over = unzip_into(dir / "a.zip", dir / "dest", nullptr, UnpackLimits{600});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the download would unpack to more than 600 bytes");
  EXPECT_TRUE(fs::is_empty(dir / "dest"));

  // The second call reuses the same dest. It is empty after the refusal, and 601 is exactly the
  // total, so the cap is reached but not passed.
  auto at_limit = unzip_into(dir / "a.zip", dir / "dest", nullptr, UnpackLimits{601});
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(fs::file_size(dir / "dest/b"), 600u);
}

// Archives judged by the folders their entries make as well as by the entries: a file deep in
// many folders makes them all, and folders that entries share count once. What the cap refuses is
// refused before anything is written; what it holds unpacks.
struct CapCase {
  const char* name;
  std::function<json()> entries;
  UnpackLimits limits;
  std::string refusal;  // empty: unpacks, every file in place
};

// `count` entries "{stem}{n}{tail}" with `data` each.
json numbered(const std::string& stem, int count, const std::string& tail,
              const std::string& data = "") {
  json entries = json::array();
  for (int n = 0; n < count; ++n) {
    std::string name = stem + std::to_string(n) + tail;
    // A tail ending in "/" makes folder entries, which have no data. Any other tail makes files
    // that each hold `data`.
    entries.push_back(tail.ends_with("/") ? json{{"name", name}} : file(name, data));
  }
  return entries;
}

// `count` files, each below `depth` folders of its own.
json deep_files(int depth, int count = 1) {
  // deep_files(30) gives "d0/d1/…/d29/x.py", which is thirty folders and one file, 31 entries in
  // all. With count n, the first folder d0…d(n-1) differs per file, so no two files share a
  // folder.
  std::string below;
  for (int n = 1; n < depth; ++n) below += "d" + std::to_string(n) + "/";
  return numbered("d", count, "/" + below + "x.py", "x");
}

json with(json entries, const json& more) {
  for (const auto& entry : more) entries.push_back(entry);
  return entries;
}

const std::vector<CapCase>& cap_cases() {
  // For the block row, the 31 entries counted at 4096 bytes each come to 126976, one more than the
  // cap of 31*4096-1 = 126975. The shared-folder rows have ten files plus "lib" and "lib/pkg",
  // which makes 12. "pad/0/"…"pad/29/" are 30 entries plus "pad" itself, which makes 31.
  static const std::vector<CapCase> cases = {
      {"a file deep in thirty folders", [] { return deep_files(30); },
       UnpackLimits{{UINT64_MAX, 30, 0}}, "the download holds more than 30 files and folders"},
      {"the same file with room for its folders", [] { return deep_files(30); },
       UnpackLimits{{UINT64_MAX, 31, 0}}, ""},
      {"each folder a file makes takes a block", [] { return deep_files(30); },
       UnpackLimits{{31 * 4096 - 1, 100, 4096}},
       "the download would unpack to more than 126975 bytes"},
      {"many empty folder entries", [] { return numbered("pad/", 30, "/"); },
       UnpackLimits{{UINT64_MAX, 30, 0}}, "the download holds more than 30 files and folders"},
      {"files that share their folders count each folder once",
       [] { return numbered("lib/pkg/mod", 10, ".py", "x"); }, UnpackLimits{{UINT64_MAX, 12, 4096}},
       ""},
      {"the same files with one folder less allowed",
       [] { return numbered("lib/pkg/mod", 10, ".py", "x"); }, UnpackLimits{{UINT64_MAX, 11, 4096}},
       "the download holds more than 11 files and folders"},
      {"a runtime whose few hundred files make folders past its own cap",
       [] { return deep_files(100, kRuntimeEntryLimit / 100); }, UnpackLimits{},
       "the download holds more than 50000 files and folders"},
      {"a runtime of a few thousand files",
       [] {
         // This builds 20 libraries of 4096 bytes and 60 packages of 50 modules, 3020 files in
         // all. Their folders are lib, lib/python3.11 and one pkg and sub pair per package, 122
         // folders in all.
         json entries = numbered("lib/libpayload-", 20, ".so", std::string(4096, 'p'));
         for (int package = 0; package < 60; ++package) {
           entries =
               with(entries, numbered("lib/python3.11/pkg" + std::to_string(package) + "/sub/mod",
                                      50, ".py", "import os\n"));
         }
         return entries;
       },
       UnpackLimits{}, ""},
      {"a models pack whose few files make folders past its own cap",
       [] { return deep_files(100, kModelsEntryLimit / 100); }, kModelsUnpackLimits,
       "the download holds more than 10000 files and folders"},
      {"a models pack of a few large files",
       [] {
         // Each weights file repeats one byte 4 << 20 times, which is 4 MiB.
         return json::array({{{"name", "weights/a.bin"}, {"data", "a"}, {"repeat", 4 << 20}},
                             {{"name", "weights/b.bin"}, {"data", "b"}, {"repeat", 4 << 20}},
                             file("config.json", "{}")});
       },
       kModelsUnpackLimits, ""},
  };
  return cases;
}

class UnpackCap : public ::testing::TestWithParam<size_t> {};

// The row index comes from the test parameter and selects a row of cap_cases.
TEST_P(UnpackCap, CountsTheFoldersThatEntriesMakeBeforeWritingAnything) {
  const auto& row = cap_cases()[GetParam()];
  TempDir dir;
  json entries = row.entries();
  make_zip(dir / "a.zip", entries);
  fs::create_directories(dir / "dest");
  auto result = unzip_into(dir / "a.zip", dir / "dest", nullptr, row.limits);
  if (row.refusal.empty()) {
    ASSERT_TRUE(result) << result.error().message;
    uint64_t files = 0;
    // unzip_into's result counts files only, so folder entries, whose names end in "/", are left
    // out of the expected number.
    for (const auto& entry : entries) files += !entry["name"].get<std::string>().ends_with("/");
    EXPECT_EQ(*result, files);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.refusal);
    // An empty dest after a refusal shows that the count of files and folders is made before any
    // entry is written.
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
  }
}

QUORVEL_CASE_TABLE(UnpackCap, cap_cases);

TEST(Unpack, AnEntryThatHoldsMoreThanItsStatedSizeStopsThere) {
  TempDir dir;
  // The headers state 1000 bytes for an entry whose data inflates to 8 MiB.
  make_zip(dir / "a.zip",
           json::array(
               {{{"name", "lib/bomb.so"}, {"data", "0"}, {"repeat", 8 << 20}, {"stated", 1000}}}));
  fs::create_directories(dir / "dest");
  auto result = unzip_into(dir / "a.zip", dir / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "the download is not a valid zip (lib/bomb.so holds more than its stated size)");
  // The write stops at the stated size, so at most 1000 bytes are left on disk even though the
  // rest of the entry was never written.
  EXPECT_LE(fs::file_size(dir / "dest/lib/bomb.so"), 1000u);
}

// The archive's manifest is read before the entries it lists, wherever it stands in the archive,
// so a file it lists stops one byte past its listed size, and the check names it as it would.
TEST(Unpack, AFileLongerThanItsManifestRowStopsOneBytePastIt) {
  TempDir dir;
  // Two rows name the same file, one as "lib/model.bin" and one as "./lib/model.bin". The larger
  // row, 12 bytes, is the one that bounds the write, and neither row matches the 4 MiB entry.
  json manifest = {
      {"runtime_version", "1.2.0"},
      {"files",
       {{{"path", "lib/model.bin"}, {"size", 10}, {"sha256", sha256_hex("0123456789")}},
        {{"path", "./lib/model.bin"}, {"size", 12}, {"sha256", sha256_hex("x")}}}}};
  make_zip(dir / "a.zip",
           json::array({{{"name", "lib/model.bin"}, {"data", "0"}, {"repeat", 4 << 20}},
                        file("runtime_manifest.json", manifest.dump())}));
  fs::create_directories(dir / "dest");
  // The manifest's name is given to UnpackedFiles so that this entry can be picked out and read
  // first, even though it is the last entry of the archive.
  UnpackedFiles unpacked(kRuntimeManifestName);
  auto result = unzip_into(dir / "a.zip", dir / "dest", &unpacked);
  ASSERT_TRUE(result) << result.error().message;
  // 12 for the larger row plus 1 gives 13. The extra byte makes the file differ in size from every
  // row, so the check afterwards still fails on size.
  EXPECT_EQ(fs::file_size(dir / "dest/lib/model.bin"), 13u);  // the larger row and one byte
  auto verified = verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey,
                                          "1.2.0", &unpacked);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, "lib/model.bin has the wrong size");
}

TEST(Manifest, AManifestPastItsLimitIsRefusedUnread) {
  TempDir dir;
  // The padding makes the text well over 200 bytes. Its exact length then serves as the limit for
  // the accepted call, and that length minus one for the refused call.
  std::string text =
      R"({"runtime_version": "1.2.0", "files": [], "notes": ")" + std::string(200, 'n') + "\"}";
  write_text(dir / "t/runtime_manifest.json", text);
  UnpackLimits limits;
  limits.manifest_bytes = text.size() - 1;
  auto over = verify_runtime_manifest(dir / "t", kRuntimeManifestName, kRuntimeVersionKey, "1.2.0",
                                      nullptr, limits);
  ASSERT_FALSE(over);
  // The message names the limit, not the manifest's real size.
  EXPECT_EQ(over.error().message,
            "the runtime manifest is larger than " + std::to_string(text.size() - 1) + " bytes");
  limits.manifest_bytes = text.size();
  auto at_limit = verify_runtime_manifest(dir / "t", kRuntimeManifestName, kRuntimeVersionKey,
                                          "1.2.0", nullptr, limits);
  EXPECT_TRUE(at_limit) << at_limit.error().message;
}

TEST(Unpack, AnArchivedManifestPastItsLimitFailsBeforeAnythingIsWritten) {
  TempDir dir;
  // The 4096-byte manifest stands after lib/x.py in the archive, yet dest stays empty. The
  // manifest's size is therefore judged before the earlier entry is written.
  make_zip(dir / "a.zip",
           json::array({file("lib/x.py", "x"),
                        {{"name", "runtime_manifest.json"}, {"data", " "}, {"repeat", 4096}}}));
  fs::create_directories(dir / "dest");
  UnpackedFiles unpacked(kRuntimeManifestName);
  UnpackLimits limits;
  limits.manifest_bytes = 4095;
  auto result = unzip_into(dir / "a.zip", dir / "dest", &unpacked, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the runtime manifest is larger than 4095 bytes");
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

// A runtime folder and its manifest, changed one way per row.
struct ManifestCase {
  const char* name;
  std::function<void(json& manifest, const fs::path& folder)> change;
  std::string error;  // empty: accepted
  uint64_t rows = 2;
};

// The value is moved into the row's member, replacing whatever the row held there.
void set_row(json& manifest, size_t i, const char* key, json value) {
  manifest["files"][i][key] = std::move(value);
}

const std::vector<ManifestCase>& manifest_cases() {
  // A manifest that is not UTF-8 counts as no manifest, while broken JSON counts as unreadable. A
  // missing version prints as an empty string. A JSON number with a fraction part such as 9.0 is
  // no valid size even when it is whole. A hash written in upper case is accepted.
  static const std::vector<ManifestCase> cases = {
      {"as_published", [](json&, const fs::path&) {}, ""},
      {"missing", [](json& m, const fs::path&) { m = nullptr; }, "the runtime has no manifest"},
      {"not_utf8",
       [](json& m, const fs::path& f) {
         m = nullptr;
         write_text(f / "runtime_manifest.json", "{\"a\": \"\xff\"}");
       },
       "the runtime has no manifest"},
      {"not_json",
       [](json& m, const fs::path& f) {
         m = nullptr;
         write_text(f / "runtime_manifest.json", "{");
       },
       "the runtime manifest is unreadable"},
      {"other_version", [](json& m, const fs::path&) { m["runtime_version"] = "1.1.0"; },
       "the runtime says it is 1.1.0, expected 1.2.0"},
      {"no_version", [](json& m, const fs::path&) { m.erase("runtime_version"); },
       "the runtime says it is , expected 1.2.0"},
      {"files_not_a_list", [](json& m, const fs::path&) { m["files"] = "all"; },
       "the runtime manifest lists no files"},
      {"empty_list_with_files",
       [](json& m, const fs::path& f) {
         // Removing "lib" leaves bin/python3 as the only file, so that file is the one reported as
         // unexpected.
         m["files"] = json::array();
         fs::remove_all(f / "lib");
       },
       "unexpected file bin/python3 in the runtime"},
      {"empty_list_empty_tree",
       [](json& m, const fs::path& f) {
         m["files"] = json::array();
         fs::remove_all(f / "bin");
         fs::remove_all(f / "lib");
       },
       "", 0},
      {"size_as_text", [](json& m, const fs::path&) { set_row(m, 0, "size", "10"); },
       "bad manifest row"},
      {"negative_size", [](json& m, const fs::path&) { set_row(m, 1, "size", -9); },
       "bad manifest row"},
      {"fraction_size", [](json& m, const fs::path&) { set_row(m, 1, "size", 9.0); },
       "bad manifest row"},
      {"row_not_object", [](json& m, const fs::path&) { m["files"][1] = "lib/x.py"; },
       "bad manifest row"},
      {"double_slash", [](json& m, const fs::path&) { set_row(m, 0, "path", "bin//python3"); },
       "the runtime manifest holds an unsafe path"},
      {"climbing", [](json& m, const fs::path&) { set_row(m, 0, "path", "../x"); },
       "the runtime manifest holds an unsafe path"},
      {"absolute", [](json& m, const fs::path&) { set_row(m, 0, "path", "/bin/x"); },
       "the runtime manifest holds an unsafe path"},
      {"upper_case_hash",
       [](json& m, const fs::path&) {
         // The hex letters a–f become A–F, so this row shows the hash comparison ignores case.
         std::string sha = m["files"][0]["sha256"];
         for (char& c : sha) c = static_cast<char>(std::toupper(c));
         set_row(m, 0, "sha256", sha);
       },
       ""},
      {"short_file", [](json& m, const fs::path&) { set_row(m, 0, "size", 11); },
       "bin/python3 has the wrong size"},
      {"damaged_file", [](json&, const fs::path& f) { write_text(f / "lib/x.py", "print(2)\n"); },
       "lib/x.py failed its checksum"},
      {"missing_file", [](json&, const fs::path& f) { fs::remove(f / "lib/x.py"); },
       "lib/x.py is missing"},
      {"first_problem_decides",
       [](json&, const fs::path& f) {
         // Rows are checked in manifest order, so the damaged first row is reported and the
         // missing second row is never reached.
         write_text(f / "bin/python3", "#!/bin/XX\n");
         fs::remove(f / "lib/x.py");
       },
       "bin/python3 failed its checksum"},
      {"earlier_missing_before_later_damage",
       [](json& m, const fs::path& f) {
         // "bin/python4" is missing and lib/x.py is damaged. The earlier row is reported, so a
         // missing file counts as a problem in the same order as a bad checksum.
         set_row(m, 0, "path", "bin/python4");
         write_text(f / "lib/x.py", "print(2)\n");
       },
       "bin/python4 is missing"},
      {"dot_prefix", [](json& m, const fs::path&) { set_row(m, 0, "path", "./bin/python3"); },
       "unexpected file bin/python3 in the runtime"},
      {"extra_file", [](json&, const fs::path& f) { write_text(f / "lib/y", ""); },
       "unexpected file lib/y in the runtime"},
      {"files_named_twice_the_last_counts",
       [](json& m, const fs::path& f) {
         std::string rows = m["files"].dump();
         m = nullptr;
         // The raw text holds duplicate keys, which a json object cannot hold, so it is written by
         // hand. The last "files" and "runtime_version" are the ones in force.
         write_text(f / "runtime_manifest.json", R"({"files": [7], "runtime_version": "0", )"
                                                 R"("files": )" +
                                                     rows + R"(, "runtime_version": "1.2.0"})");
       },
       ""},
      {"files_named_twice_the_last_is_no_list",
       [](json& m, const fs::path& f) {
         std::string rows = m["files"].dump();
         m = nullptr;
         write_text(f / "runtime_manifest.json", R"({"runtime_version": "1.2.0", "files": )" +
                                                     rows + R"(, "files": {"a": []}})");
       },
       "the runtime manifest lists no files"},
      {"row_member_named_twice_the_last_counts",
       [](json& m, const fs::path& f) {
         m = nullptr;
         // The last "size" is [10], an array, so the row is bad even though the first "size" was
         // right.
         write_text(f / "runtime_manifest.json",
                    R"({"runtime_version": "1.2.0", "files": [)"
                    R"({"path": "bin/python3", "size": 10, "sha256": ")" +
                        sha256_hex("#!/bin/sh\n") + R"(", "size": [10]}]})");
       },
       "bad manifest row"},
      {"manifest_is_a_fifo",
       [](json& m, const fs::path& f) {
         m = nullptr;
         // A FIFO in the manifest's place is treated as no manifest, without blocking on it.
         ASSERT_EQ(::mkfifo((f / "runtime_manifest.json").c_str(), 0600), 0);
       },
       "the runtime has no manifest"},
      {"listed_file_is_a_fifo",
       [](json& m, const fs::path& f) {
         fs::remove(f / "lib/x.py");
         ASSERT_EQ(::mkfifo((f / "lib/x.py").c_str(), 0600), 0);
         // Size 0 matches an empty FIFO, so what is rejected is the file type, not the size.
         set_row(m, 1, "size", 0);
       },
       "not a regular file"},
  };
  return cases;
}

class ManifestTable : public ::testing::TestWithParam<size_t> {};

// The row index comes from the test parameter and selects a row of manifest_cases.
TEST_P(ManifestTable, ChecksTheTreeAgainstItsManifest) {
  const auto& row = manifest_cases()[GetParam()];
  TempDir dir;
  fs::path folder = dir / "incoming";
  // "#!/bin/sh\n" is 10 bytes and "print(1)\n" is 9, which are the sizes in the two rows.
  write_text(folder / "bin/python3", "#!/bin/sh\n");
  write_text(folder / "lib/x.py", "print(1)\n");
  json manifest = {{"runtime_version", "1.2.0"},
                   {"files",
                    {{{"path", "bin/python3"}, {"size", 10}, {"sha256", sha256_hex("#!/bin/sh\n")}},
                     {{"path", "lib/x.py"}, {"size", 9}, {"sha256", sha256_hex("print(1)\n")}}}}};
  row.change(manifest, folder);
  // A change that nulls the manifest has either written its own file in place or wants none at
  // all.
  if (!manifest.is_null()) write_text(folder / "runtime_manifest.json", manifest.dump());
  // The check runs under without_waiting because two rows put a FIFO where it reads.
  auto result = without_waiting(folder, [&] {
    return verify_runtime_manifest(folder, "runtime_manifest.json", "runtime_version", "1.2.0");
  });
  if (row.error.empty()) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, row.rows);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.error);
  }
}

QUORVEL_CASE_TABLE(ManifestTable, manifest_cases);

// An unpacked archive checked with the hashes taken while it was written, and again from the
// disk alone: the same answer either way, wherever the manifest stands in the archive.
struct HashedCase {
  const char* name;
  // `folder_size`: the size that the file system gives an empty folder
  std::function<void(json& entries, json& manifest, uint64_t folder_size)> change;
  std::string error;  // empty: accepted
};

// The same bytes with one changed.
void damage(json& entry) {
  // The middle byte has its lowest bit flipped. The size stays the same, so only the checksum can
  // catch the change.
  std::string data = entry["data"];
  data[data.size() / 2] ^= 1;
  entry["data"] = data;
}

const std::vector<HashedCase>& hashed_cases() {
  // The entries start as bin/python3, lib/model.bin, lib/pkg/ and lib/x.py at indices 0 to 3,
  // followed by forty pkg files and a null where the manifest goes. Inserting at index 3 places a
  // copy before the real x.py, so the later, listed bytes win. Inserting before the end places it
  // after, so the copy wins and fails.
  static const std::vector<HashedCase> cases = {
      {"as_published", [](json&, json&, uint64_t) {}, ""},
      {"manifest_first",
       [](json& entries, json&, uint64_t) {
         // Rotating by one brings the null placeholder from last to first, so the manifest becomes
         // the first entry of the archive.
         std::rotate(entries.begin(), entries.end() - 1, entries.end());
       },
       ""},
      {"damaged_small_file",
       [](json& entries, json&, uint64_t) { entries[3]["data"] = "print(2)\n"; },
       "lib/x.py failed its checksum"},
      {"damaged_large_file", [](json& entries, json&, uint64_t) { damage(entries[1]); },
       "lib/model.bin failed its checksum"},
      {"a_later_entry_of_the_same_name_wins",
       [](json& entries, json&, uint64_t) {
         entries.insert(entries.begin() + 3, file("lib/x.py", "print(0)\n"));
       },
       ""},
      {"an_earlier_entry_of_the_same_name_is_replaced",
       [](json& entries, json&, uint64_t) {
         entries.insert(entries.end() - 1, file("lib/x.py", "print(0)\n"));
       },
       "lib/x.py failed its checksum"},
      {"missing_file", [](json& entries, json&, uint64_t) { entries.erase(entries.begin() + 3); },
       "lib/x.py is missing"},
      {"extra_file",
       [](json& entries, json&, uint64_t) { entries.insert(entries.begin(), file("lib/y", "")); },
       "unexpected file lib/y in the runtime"},
      {"a_folder_listed_as_a_file",
       [](json& entries, json& manifest, uint64_t folder_size) {
         // The folder entry makes lib/empty a folder on disk while the manifest lists it as a
         // file. The read of it fails with the system's EISDIR text.
         entries.insert(entries.begin(), json::object({{"name", "lib/empty/"}}));
         manifest["files"].push_back(
             {{"path", "lib/empty"}, {"size", folder_size}, {"sha256", sha256_hex("")}});
       },
       "Is a directory"},
      {"dot_prefix",
       [](json&, json& manifest, uint64_t) { manifest["files"][0]["path"] = "./bin/python3"; },
       "unexpected file bin/python3 in the runtime"},
      {"first_problem_decides",
       [](json& entries, json&, uint64_t) {
         entries[0]["data"] = "#!/bin/XX\n";
         damage(entries[1]);
       },
       "bin/python3 failed its checksum"},
  };
  return cases;
}

class HashedAsWritten : public ::testing::TestWithParam<size_t> {};

TEST_P(HashedAsWritten, AnswersAsTheCheckFromDiskDoes) {
  const auto& row = hashed_cases()[GetParam()];
  TempDir dir;
  // 600*1024+7 = 614407 bytes, enough to be hashed in many reads, with an odd tail left at the
  // end.
  std::string model(600 * 1024 + 7, 'm');  // pieces across several buffers
  // A letter every 4099 bytes makes the content vary along the file, so a hash of pieces in the
  // wrong order or at the wrong offset would differ.
  for (size_t i = 0; i < model.size(); i += 4099) model[i] = static_cast<char>('a' + i % 26);
  json entries = json::array({file("bin/python3", "#!/bin/sh\n", 0100755),
                              {{"name", "lib/model.bin"}, {"data", model}},
                              {{"name", "lib/pkg/"}},
                              file("lib/x.py", "print(1)\n")});
  for (int i = 0; i < 40; ++i)
    entries.push_back(file("lib/pkg/m" + std::to_string(i) + ".py", std::to_string(i)));
  // The manifest is built from the entries before a row changes anything, so every change is
  // measured against the archive as published.
  json manifest = {{"runtime_version", "1.2.0"}, {"files", json::array()}};
  for (const auto& entry : entries) {
    std::string name = entry["name"];
    if (name.ends_with("/")) continue;
    std::string data = entry.value("data", "");
    manifest["files"].push_back(
        {{"path", name}, {"size", data.size()}, {"sha256", sha256_hex(data)}});
  }
  // The placeholder is replaced only after row.change, so edits that a row makes to the manifest
  // still reach the archive.
  entries.push_back(nullptr);  // the manifest's place, last unless a case moves it
  fs::create_directories(dir / "empty");
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "empty").c_str(), &folder), 0);
  row.change(entries, manifest, static_cast<uint64_t>(folder.st_size));
  for (auto& entry : entries) {
    if (entry.is_null()) entry = file("runtime_manifest.json", manifest.dump());
  }
  make_zip(dir / "a.zip", entries);
  fs::create_directories(dir / "dest");
  UnpackedFiles unpacked(kRuntimeManifestName);
  UnpackLimits limits;
  // Three hashing threads let the many pieces of model.bin be hashed concurrently with the rest of
  // the unpacking.
  limits.hash_threads = 3;
  auto written = unzip_into(dir / "a.zip", dir / "dest", &unpacked, limits);
  ASSERT_TRUE(written) << written.error().message;

  auto hashed = verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey,
                                        "1.2.0", &unpacked);
  auto from_disk =
      verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey, "1.2.0");
  // The success flags are compared first, so a disagreement fails here before any value is
  // dereferenced.
  ASSERT_EQ(hashed.ok(), from_disk.ok());
  if (row.error.empty()) {
    ASSERT_TRUE(hashed) << hashed.error().message;
    EXPECT_EQ(*hashed, *from_disk);
  } else {
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().message, row.error);
    EXPECT_EQ(from_disk.error().message, row.error);
  }
}

QUORVEL_CASE_TABLE(HashedAsWritten, hashed_cases);

// Names that differ from a listed one only where a comparison of texts would blur them: by a
// backslash, which is no separator on disk, or by a byte that is no UTF-8 (written "\x7f" here and
// stored as 0xFF), which a text shows as U+FFFD. Each lands on disk under its own bytes and is
// listed only when the manifest names exactly those bytes.
struct TwinCase {
  const char* name;
  std::vector<std::string> listed;    // in the archive and in its manifest
  std::vector<std::string> unlisted;  // in the archive only
  std::string error;                  // empty: accepted
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The name as it stands on disk after unpacking.
std::string stored_name(std::string name) {
  // This is the same swap make_zip makes in stored names, so "\x7f" here gives the byte that ends
  // up on disk.
  std::replace(name.begin(), name.end(), '\x7f', '\xff');
  return name;
}

const std::vector<TwinCase>& twin_cases() {
  // A backslash name and a slash name are two separate files on disk, so listing one never covers
  // the other. An invalid byte is shown as U+FFFD in the message, yet it does not match a name
  // that is spelled with the real U+FFFD bytes.
  static const std::vector<TwinCase> cases = {
      {"plain_tree", {"bin/python3", "lib/a.bin", "lib/sub/b.bin"}, {}, ""},
      {"listed_backslash_name", {"lib\\a.bin"}, {}, ""},
      {"listed_replacement_character", {"lib/" + kReplacement + ".bin"}, {}, ""},
      {"listed_name_and_its_backslash_twin", {"lib/a.bin", "lib\\a.bin"}, {}, ""},
      {"backslash_twin",
       {"lib/a.bin"},
       {"lib\\a.bin"},
       "unexpected file lib\\a.bin in the runtime"},
      {"slash_twin_of_a_listed_backslash_name",
       {"lib\\a.bin"},
       {"lib/a.bin"},
       "unexpected file lib/a.bin in the runtime"},
      {"backslash_twin_of_a_folder",
       {"lib/sub/b.bin"},
       {"lib\\sub/b.bin"},
       "unexpected file lib\\sub/b.bin in the runtime"},
      {"invalid_byte_twin",
       {"lib/" + kReplacement + ".bin"},
       {"lib/\x7f.bin"},
       "unexpected file lib/" + kReplacement + ".bin in the runtime"},
      {"invalid_byte_twin_of_a_folder",
       {"lib/" + kReplacement + "/b.bin"},
       {"lib/\x7f/b.bin"},
       "unexpected file lib/" + kReplacement + "/b.bin in the runtime"},
  };
  return cases;
}

class TwinNames : public ::testing::TestWithParam<size_t> {};

TEST_P(TwinNames, AreComparedAsTheBytesOnDisk) {
  const auto& row = twin_cases()[GetParam()];
  TempDir dir;
  json entries = json::array();
  json manifest = {{"runtime_version", "1.2.0"}, {"files", json::array()}};
  for (const auto& name : row.listed) {
    // Each listed file holds its own name, so no two listed files share their bytes or their hash.
    std::string data = "listed " + name;
    entries.push_back(file(name, data));
    manifest["files"].push_back(
        {{"path", name}, {"size", data.size()}, {"sha256", sha256_hex(data)}});
  }
  for (const auto& name : row.unlisted) entries.push_back(file(name, "extra"));
  entries.push_back(file("runtime_manifest.json", manifest.dump()));
  make_zip(dir / "a.zip", entries);
  fs::create_directories(dir / "dest");
  UnpackedFiles unpacked(kRuntimeManifestName);
  auto written = unzip_into(dir / "a.zip", dir / "dest", &unpacked);
  ASSERT_TRUE(written) << written.error().message;
  for (const auto& name : row.unlisted) {
    // The unlisted twin is still written, under its own bytes. The check, not the unpacking, is
    // what refuses it.
    EXPECT_TRUE(fs::is_regular_file(dir / "dest" / stored_name(name))) << name;
  }

  auto hashed = verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey,
                                        "1.2.0", &unpacked);
  auto from_disk =
      verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey, "1.2.0");
  // The hashed check and the check from disk must both give the row's answer.
  for (const auto* result : {&hashed, &from_disk}) {
    if (row.error.empty()) {
      ASSERT_TRUE(*result) << result->error().message;
      EXPECT_EQ(**result, row.listed.size());
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, row.error);
    }
  }
}

QUORVEL_CASE_TABLE(TwinNames, twin_cases);

// A name from the archive goes into a message cut to 200 characters, the last an ellipsis,
// however long it is.
struct LongNameCase {
  // The row's name, the function that builds its case around the given long name and returns the
  // result, and the text expected on either side of the cut name.
  const char* name;
  // Builds the case in `dir` around `long_name` and answers how it ends.
  std::function<Result<uint64_t>(const fs::path& dir, const std::string& long_name)> run;
  std::string before;  // the message's text before the name
  std::string after;   // and after it
};

json row_for(const std::string& path, const std::string& data) {
  // A manifest row for `path` that fits the given data: its byte size and the SHA-256 of its
  // bytes.
  return {{"path", path}, {"size", data.size()}, {"sha256", sha256_hex(data)}};
}

// Writes a manifest of `files` that claims `version`, then checks the folder against 1.2.0. Giving
// a different version is how the version row gets the long name into its message.
Result<uint64_t> check_tree(const fs::path& folder, const json& files,
                            const std::string& version = "1.2.0") {
  write_text(folder / kRuntimeManifestName,
             json{{"runtime_version", version}, {"files", files}}.dump());
  return verify_runtime_manifest(folder, kRuntimeManifestName, kRuntimeVersionKey, "1.2.0");
}

const std::vector<LongNameCase>& long_name_cases() {
  static const std::vector<LongNameCase> cases = {
      {"missing",
       [](const fs::path& dir, const std::string& name) {
         // Nothing is written at the long name, so the check reports it as missing.
         return check_tree(dir / "t", json::array({row_for(name, "abc")}));
       },
       "", " is missing"},
      {"wrong_size",
       [](const fs::path& dir, const std::string& name) {
         write_text(dir / "t" / name, "abcd");
         return check_tree(dir / "t", json::array({row_for(name, "abc")}));
       },
       "", " has the wrong size"},
      {"failed_checksum",
       [](const fs::path& dir, const std::string& name) {
         write_text(dir / "t" / name, "abd");
         return check_tree(dir / "t", json::array({row_for(name, "abc")}));
       },
       "", " failed its checksum"},
      {"failed_checksum_as_written",
       [](const fs::path& dir, const std::string& name) -> Result<uint64_t> {
         // Here the name comes from the archive and the hash is taken during the write. This shows
         // the cut applies on the hashed path too.
         json manifest = {{"runtime_version", "1.2.0"}, {"files", {row_for(name, "abc")}}};
         make_zip(dir / "a.zip",
                  json::array({file(name, "abd"), file(kRuntimeManifestName, manifest.dump())}));
         fs::create_directories(dir / "t");
         UnpackedFiles unpacked(kRuntimeManifestName);
         if (auto written = unzip_into(dir / "a.zip", dir / "t", &unpacked); !written) {
           return written;
         }
         return verify_runtime_manifest(dir / "t", kRuntimeManifestName, kRuntimeVersionKey,
                                        "1.2.0", &unpacked);
       },
       "", " failed its checksum"},
      {"unexpected_file",
       [](const fs::path& dir, const std::string& name) {
         write_text(dir / "t" / name, "abc");
         return check_tree(dir / "t", json::array());
       },
       "unexpected file ", " in the runtime"},
      {"version",
       [](const fs::path& dir, const std::string& name) {
         // The long name stands as the version the manifest claims.
         return check_tree(dir / "t", json::array(), name);
       },
       "the runtime says it is ", ", expected 1.2.0"},
      {"entry_past_its_stated_size",
       [](const fs::path& dir, const std::string& name) {
         // Ten bytes are stated for a 1000-byte entry, so the name reaches the message about the
         // stated size.
         make_zip(dir / "a.zip",
                  json::array({{{"name", name}, {"data", "0"}, {"repeat", 1000}, {"stated", 10}}}));
         fs::create_directories(dir / "t");
         return unzip_into(dir / "a.zip", dir / "t");
       },
       "the download is not a valid zip (", " holds more than its stated size)"},
  };
  return cases;
}

class LongNames : public ::testing::TestWithParam<size_t> {};

TEST_P(LongNames, AreCutInTheMessage) {
  // The row index comes from the test parameter and selects a row of long_name_cases.
  const auto& row = long_name_cases()[GetParam()];
  TempDir dir;
  // Deep enough to be far past the cut, short enough for every file system call.
  std::string name;
  // Each of the 20 pieces is 99 letters, a two-byte "é" and a slash, which is 102 bytes. With
  // "f.bin" that makes 2045 bytes in all, and no part is over 101 bytes.
  for (int i = 0; i < 20; ++i) name += std::string(99, static_cast<char>('a' + i)) + "\xC3\xA9/";
  name += "f.bin";
  auto result = row.run(dir.path(), name);
  ASSERT_FALSE(result);
  // 199 characters of the name: the first piece with its slash (101) and 98 letters of the next.
  std::string shown = name.substr(0, 99 + 2 + 1 + 98) + "\u2026";
  EXPECT_EQ(result.error().message, row.before + shown + row.after);
}

QUORVEL_CASE_TABLE(LongNames, long_name_cases);

// The manifest that once cost many times its size and put all of its one path into the message.
TEST(Manifest, APathOfManyMegabytesIsNamedInTwoHundredCharacters) {
  TempDir dir;
  // 15 << 20 is 15728640 letters, all in one manifest path.
  std::string name(15 << 20, 'n');
  auto result = check_tree(dir / "t", json::array({row_for(name, "abc")}));
  ASSERT_FALSE(result);
  // Only the first 199 letters are kept, plus the ellipsis, out of more than fifteen million.
  EXPECT_EQ(result.error().message, std::string(199, 'n') + "\u2026 is missing");
}

// The check takes each file at the hash of the bytes that were written, without reading it again:
// a file changed on disk afterwards (same place, same size) shows only to the check from disk.
TEST(Manifest, AFileHashedAsWrittenIsNotReadAgain) {
  TempDir dir;
  json manifest = {
      {"runtime_version", "1.2.0"},
      {"files", {{{"path", "lib/x.py"}, {"size", 9}, {"sha256", sha256_hex("print(1)\n")}}}}};
  make_zip(dir / "a.zip", json::array({file("lib/x.py", "print(1)\n"),
                                       file("runtime_manifest.json", manifest.dump())}));
  fs::create_directories(dir / "dest");
  UnpackedFiles unpacked(kRuntimeManifestName);
  ASSERT_TRUE(unzip_into(dir / "a.zip", dir / "dest", &unpacked));
  {
    // The file is opened for reading and writing without truncation, and the nine new bytes
    // overwrite the nine old ones. The size stays 9 and the file stays where it was.
    std::fstream in_place(dir / "dest/lib/x.py", std::ios::in | std::ios::out | std::ios::binary);
    in_place << "print(2)\n";
  }
  // With the hashes that UnpackedFiles took while writing, the check still accepts the file, which
  // shows the file is not read again.
  EXPECT_TRUE(verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey,
                                      "1.2.0", &unpacked));
  auto from_disk =
      verify_runtime_manifest(dir / "dest", kRuntimeManifestName, kRuntimeVersionKey, "1.2.0");
  ASSERT_FALSE(from_disk);
  EXPECT_EQ(from_disk.error().message, "lib/x.py failed its checksum");
}

TEST(Manifest, ModelsAreCheckedUnderTheirOwnNameAndKey) {
  TempDir dir;
  write_text(dir / "models/manifest.json", R"({"models_version": "8", "files": []})");
  // Models are checked with a different manifest name and version key. The message keeps the
  // runtime's wording.
  auto result = verify_runtime_manifest(dir / "models", "manifest.json", "models_version", "7");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the runtime says it is 8, expected 7");
  EXPECT_TRUE(verify_runtime_manifest(dir / "models", "manifest.json", "models_version", "8"));
}

TEST(Manifest, AFolderLinkThatLeadsBackIsListedOnce) {
  TempDir dir;
  write_text(dir / "t/a", "");
  // "sub" points to "..", the folder that holds t. Walking through it would reach t again and
  // again, yet the listing has only "a", with the link itself left out.
  fs::create_directory_symlink("..", dir / "t/sub");
  std::vector<std::string> out;
  list_files_recursive(dir / "t", dir / "t", out);
  EXPECT_EQ(out, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quorvel
