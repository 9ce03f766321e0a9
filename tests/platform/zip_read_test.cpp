#include "platform/zip_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace quorvel {
namespace {

using testing::make_zip;
using testing::TempDir;
using testing::ZipEntry;

// `count` entries named "{stem}{n}", with `content` each ("/" ending the stem makes folders).
std::vector<ZipEntry> entries(const std::string& stem, int count, const std::string& content = "") {
  std::vector<ZipEntry> made;
  for (int n = 0; n < count; ++n) {
    std::string name = stem + std::to_string(n);
    if (stem.ends_with("/")) name = stem.substr(0, stem.size() - 1) + std::to_string(n) + "/";
    made.push_back({name, content});
  }
  return made;
}

std::vector<ZipEntry> joined(std::vector<ZipEntry> a, const std::vector<ZipEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The answer's error code, or "ok".
std::string stated_sizes_verdict(const std::vector<ZipEntry>& archive, const ZipUnpackCap& cap) {
  TempDir dir;
  testing::write_text(dir / "a.zip", make_zip(archive));
  int code = 0;
  ZipArchivePtr zip(zip_open((dir / "a.zip").c_str(), ZIP_RDONLY, &code));
  if (!zip) return "unopened";
  auto sizes = zip_stated_sizes(zip.get(), cap);
  return sizes ? "ok" : sizes.error().code;
}

// A folder or an empty file states nothing but takes a block and an inode: each entry counts at
// least the floor against the bytes, and the entries themselves are capped, whatever their kind.
TEST(ZipStatedSizes, CapsTheEntriesAndCountsEachAtLeastTheFloor) {
  using namespace zip_size_error;
  constexpr uint64_t kBlock = 4096;
  struct Case {
    const char* name;
    std::vector<ZipEntry> archive;
    ZipUnpackCap cap;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"entries at the cap", entries("f", 5), {UINT64_MAX, 5, 0}, "ok"},
      {"one entry over the cap", entries("f", 6), {UINT64_MAX, 5, 0}, kTooMany},
      {"folders count as entries", entries("d/", 6), {UINT64_MAX, 5, 0}, kTooMany},
      {"empty files at the floored byte cap", entries("f", 3), {3 * kBlock, 100, kBlock}, "ok"},
      {"one empty file past the floored byte cap",
       entries("f", 4),
       {3 * kBlock, 100, kBlock},
       kTooLarge},
      {"many empty files", entries("f", 2000), {1 << 20, 100'000, kBlock}, kTooLarge},
      {"many folders", entries("d/", 2000), {1 << 20, 100'000, kBlock}, kTooLarge},
      {"many folders without a floor", entries("d/", 2000), {1 << 20, 100'000, 0}, "ok"},
      {"a file larger than the floor counts its size",
       joined(entries("f", 2), {{"big", std::string(kBlock + 1, 'b')}}),
       {3 * kBlock, 100, kBlock},
       kTooLarge},
      {"a file of one block counts one block",
       joined(entries("f", 2), {{"big", std::string(kBlock, 'b')}}),
       {3 * kBlock, 100, kBlock},
       "ok"},
      {"the byte cap alone lets empty entries through",
       entries("d/", 50),
       {0, UINT64_MAX, 0},
       "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stated_sizes_verdict(c.archive, c.cap), c.verdict) << c.name;
  }
}

// A file entry makes every missing folder above it and a folder entry itself: each such folder
// counts against the cap like an entry and a block, however many entries make or name it.
TEST(ZipStatedSizes, CountsEachFolderThatTheEntriesMakeOnce) {
  using namespace zip_size_error;
  constexpr uint64_t kBlock = 4096;
  struct Case {
    const char* name;
    std::vector<ZipEntry> archive;
    uint64_t made;  // entries and folders in all: the cap that holds them, one less refuses
  };
  std::string deep;
  for (int n = 0; n < 40; ++n) deep += "d" + std::to_string(n) + "/";
  std::vector<ZipEntry> padding;
  for (int n = 0; n < 30; ++n) padding.push_back({"pad/" + std::to_string(n) + "/", ""});
  const std::vector<Case> cases = {
      {"one file deep in forty folders", {{deep + "f", "x"}}, 41},
      {"files side by side share their folders",
       {{"a/b/one", "1"}, {"a/b/two", "2"}, {"a/c/three", "3"}},
       6},
      {"a folder entry and the folder a file makes are one",
       {{"a/", ""}, {"a/b/", ""}, {"a/b/f", "x"}},
       3},
      {"a folder entry after the file that made it", {{"a/b/f", "x"}, {"a/b/", ""}, {"a/", ""}}, 3},
      {"many empty folder entries in one folder", padding, 31},
      {"a piece taken back by .. makes no folder", {{"a/x/../b/f", "x"}}, 3},
      {"\".\" and empty pieces make no folder", {{"a/./b//f", "x"}}, 3},
      {"names that climb out or start at the root make nothing",
       {{"../a/b/f", "x"}, {"/a/b/f", "x"}, {"a/../../b/f", "x"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stated_sizes_verdict(c.archive, {UINT64_MAX, c.made, 0}), "ok");
    EXPECT_EQ(stated_sizes_verdict(c.archive, {UINT64_MAX, c.made - 1, 0}), kTooMany);
    // With the floor, every entry and folder made takes its block (no file here states more).
    uint64_t blocks = c.made * kBlock;
    EXPECT_EQ(stated_sizes_verdict(c.archive, {blocks, c.made, kBlock}), "ok");
    EXPECT_EQ(stated_sizes_verdict(c.archive, {blocks - 1, c.made, kBlock}), kTooLarge);
  }
}

}  // namespace
}  // namespace quorvel
