/*
 * Tests repair_bundle, which removes leftover binary folders and links from the Quorvel OFX
 * bundles and runs a cache clear through the function it is given. The fixture puts a home and
 * plug-in folder in a temporary directory, and FakeClear stands in for the clear and counts its
 * calls. The tests show that when stale items were removed, the clear runs and the answer is true
 * whatever the clear reports. When nothing was stale, a marker file holding "1" gates the clear:
 * it is written only after a clear that succeeded, so a failed clear is tried again on the next
 * run.
 */
#include "app/bundle_repair.h"

#include <gtest/gtest.h>

#include "install/ofx_cache.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Stands in for the cache clean-up: answers as told and counts its calls.
struct FakeClear {
  bool answer = true;
  int calls = 0;
  // The lambda captures this, so the FakeClear must outlive every call that repair_bundle makes
  // through the returned function.
  std::function<bool()> fn() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

class BundleRepair : public ::testing::Test {
 protected:
  TempDir dir;
  Paths paths = dir.paths();
  fs::path plugins = ofx_plugins_dir(paths);
  // Computed once here, while the fixture's paths still have a home; the later test that resets
  // the home keeps this value.
  fs::path marker = *repair_marker_path(paths);

  fs::path contents(const std::string& bundle) { return plugins / bundle / "Contents"; }
  // A bundle as an old release left it: the current binary in MacOS, a stale copy beside it,
  // and a link to a binary folder that no longer exists.
  void make_stale_bundle(const std::string& bundle) {
    write_text(contents(bundle) / "MacOS" / "Quorvel.ofx", "current");
    write_text(contents(bundle) / "MacOS-x86-64" / "Quorvel.ofx", "old");
    // The target dir/"gone" is never created, so the link dangles.
    fs::create_directory_symlink(dir / "gone", contents(bundle) / "MacOS-arm64");
  }
};

TEST_F(BundleRepair, StaleFoldersAndDanglingLinksGoAndTheCacheIsCleared) {
  // Two passes, with the clear answering true and then false. The plug-in folder is removed at the
  // end of each pass so the next pass builds the bundles afresh.
  for (bool clear_answer : {true, false}) {
    make_stale_bundle("QuorvelPro.ofx.bundle");
    make_stale_bundle("Quorvel.ofx.bundle");
    FakeClear clear{clear_answer};
    EXPECT_TRUE(repair_bundle(paths, clear.fn()));
    EXPECT_EQ(clear.calls, 1);
    for (auto bundle : {"QuorvelPro.ofx.bundle", "Quorvel.ofx.bundle"}) {
      // symlink_status is used because exists() follows the link and would report false for a
      // dangling link even if it were still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(contents(bundle) / "MacOS-arm64")));
      EXPECT_FALSE(fs::exists(contents(bundle) / "MacOS-x86-64"));
      EXPECT_EQ(read_text(contents(bundle) / "MacOS" / "Quorvel.ofx"), "current");
    }
    EXPECT_FALSE(fs::exists(marker)) << "the one-time clear is not looked at";
    fs::remove_all(plugins);
  }
}

TEST_F(BundleRepair, ALinkGoesAsALinkAndItsTargetStays) {
  write_text(dir / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(contents("QuorvelPro.ofx.bundle"));
  fs::create_directory_symlink(dir / "elsewhere",
                               contents("QuorvelPro.ofx.bundle") / "MacOS-x86-64");
  FakeClear clear;
  EXPECT_TRUE(repair_bundle(paths, clear.fn()));
  // Only the link is removed; the file in the folder it pointed to is checked below.
  EXPECT_FALSE(fs::exists(fs::symlink_status(contents("QuorvelPro.ofx.bundle") / "MacOS-x86-64")));
  EXPECT_EQ(read_text(dir / "elsewhere" / "keep.txt"), "keep");
}

TEST_F(BundleRepair, OtherNamesAreUntouched) {
  // A lower-case first letter, a suffix, another name and a name without ".bundle" are each left
  // untouched.
  const char* names[] = {"quorvelPro.ofx.bundle", "QuorvelPro.ofx.bundle.bak", "Other.ofx.bundle",
                         "Quorvel.ofx"};
  for (auto name : names) write_text(contents(name) / "MacOS-x86-64" / "x", "old");
  FakeClear clear{false};
  EXPECT_FALSE(repair_bundle(paths, clear.fn()));
  for (auto name : names) EXPECT_TRUE(fs::exists(contents(name) / "MacOS-x86-64" / "x")) << name;
  // Nothing stale and no marker, so the clear runs; its false answer makes repair_bundle answer
  // false.
  EXPECT_EQ(clear.calls, 1) << "nothing stale: the one-time clear runs";
}

TEST_F(BundleRepair, OneTimeClearTable) {
  struct Case {
    const char* name;
    bool plugins_folder;
    bool marker_before;
    bool clear_answer;
    bool answer;
    int clear_calls;
    bool marker_after;
  } cases[] = {
      {"marker present", true, true, true, false, 0, true},
      {"marker absent, cache cleared", true, false, true, true, 1, true},
      {"marker absent, Resolve running", true, false, false, false, 1, false},
      {"no plug-in folder, cache cleared", false, false, true, true, 1, true},
      {"no plug-in folder, marker present", false, true, true, false, 0, true},
  };
  // Each row starts with no plug-in folder and no marker folder, so rows do not see each other's
  // files.
  for (const auto& c : cases) {
    fs::remove_all(plugins);
    fs::remove_all(marker.parent_path());
    if (c.plugins_folder)
      write_text(contents("QuorvelPro.ofx.bundle") / "MacOS" / "Quorvel.ofx", "");
    if (c.marker_before) write_text(marker, "1");
    FakeClear clear{c.clear_answer};
    EXPECT_EQ(repair_bundle(paths, clear.fn()), c.answer) << c.name;
    EXPECT_EQ(clear.calls, c.clear_calls) << c.name;
    EXPECT_EQ(fs::exists(marker), c.marker_after) << c.name;
    if (c.marker_after) {
      EXPECT_EQ(read_text(marker), "1") << c.name;
    }
  }
}

TEST_F(BundleRepair, AClearThatChangedNothingIsTriedAgainNextTime) {
  FakeClear clear{false};
  EXPECT_FALSE(repair_bundle(paths, clear.fn()));
  EXPECT_FALSE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(clear.calls, 2);
  clear.answer = true;
  EXPECT_TRUE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(read_text(marker), "1");
  // The marker from the third call makes the clear skip, so the count stays at 3 and the answer is
  // false.
  EXPECT_FALSE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(clear.calls, 3);
}

TEST_F(BundleRepair, AMarkerThatCannotBeWrittenStillAnswersTrue) {
  // A file where the marker's folder should be makes the marker write fail. The clear's success
  // still answers true, and with no marker the clear runs again on the next call.
  write_text(marker.parent_path(), "a file where the folder should be");
  FakeClear clear;
  EXPECT_TRUE(repair_bundle(paths, clear.fn()));
  EXPECT_TRUE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(clear.calls, 2);
}

TEST_F(BundleRepair, WithoutAHomeFolderOnlyStaleFoldersAreRepaired) {
  // Without a home and with nothing stale, the clear is not called at all. With a stale bundle, it
  // still runs once.
  paths.home.reset();
  FakeClear clear;
  EXPECT_FALSE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(clear.calls, 0);
  make_stale_bundle("QuorvelPro.ofx.bundle");
  EXPECT_TRUE(repair_bundle(paths, clear.fn()));
  EXPECT_EQ(clear.calls, 1);
}

}  // namespace
}  // namespace quorvel
