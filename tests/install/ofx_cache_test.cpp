/*
 * Tests the cleaning of the editor's OFX plug-in cache. without_quorvel_bundles drops each
 * <bundle> block that names one of our bundles. clear_ofx_plugin_cache applies it to the V2 and V1
 * cache files under the home's application-support folder, and only when resolve_is_running, asked
 * through pgrep, finds nothing. The tables pin each outcome: a file kept byte for byte, rewritten,
 * or deleted when it cannot be read as such a cache, and a returned flag that is true when either
 * file was rewritten or deleted.
 */
#include "install/ofx_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cache version=\"2\">\n";
constexpr const char* kTail = "</cache>\n";

// One <bundle> element for a bundle under the system plug-in folder, with no trailing line break,
// so each case chooses the separators around it.
std::string block(const std::string& bundle) {
  return "<bundle>\n  <path>/Library/OFX/Plugins/" + bundle + "</path>\n</bundle>";
}

// Traced: "x" + block + "\n\n" + "y" loses the block and exactly one line feed, giving "x\ny". A
// block followed by "\r\n" leaves "\r\n", because only a line feed goes with a block. A lower-case
// name, or the name written after a block's closing tag, is kept.
TEST(WithoutQuorvelBundles, Table) {
  std::string other = block("Other.ofx.bundle");
  struct Case {
    const char* name;
    std::string text;
    // Empty for text that cannot be cleaned at all, as with a <bundle> that is never closed.
    std::optional<std::string> cleaned;
  } cases[] = {
      {"ours dropped with their line breaks, another maker's kept",
       kHead + block("QuorvelPro.ofx.bundle") + "\n" + other + "\n" +
           block("QuorvelPro.ofx.bundle") + "\n" + kTail,
       kHead + other + "\n" + kTail},
      {"the plain bundle name too", block("Quorvel.ofx.bundle") + "\n" + other,
       std::optional<std::string>(other)},
      {"only one line feed goes with a block", "x" + block("Quorvel.ofx.bundle") + "\n\n" + "y",
       std::optional<std::string>("x\ny")},
      {"a carriage return is not a line break", block("Quorvel.ofx.bundle") + "\r\n",
       std::optional<std::string>("\r\n")},
      {"names match byte for byte", block("quorvelpro.ofx.bundle") + "\n",
       block("quorvelpro.ofx.bundle") + "\n"},
      {"a name after the block is not in it", other + "Quorvel.ofx.bundle",
       other + "Quorvel.ofx.bundle"},
      {"no blocks", "<cache/>", std::optional<std::string>("<cache/>")},
      {"an unclosed block", other + "\n<bundle>Other", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(without_quorvel_bundles(c.text), c.cleaned) << c.name;
}

// Every test gets a fresh temporary home and root, and pgrep is a FakeTools script. Tests that
// expect changes leave its output unset, which counts as the editor not running.
class CacheFiles : public ::testing::Test {
 protected:
  TempDir dir;
  Paths paths = dir.paths();
  FakeTools fakes{dir.path(), {"pgrep"}};
  // Both cache paths are computed here from app_support(), so a test that clears paths.home later
  // still writes and checks at these same paths.
  fs::path resolve_data = *paths.app_support() / "Blackmagic Design" / "DaVinci Resolve";
  fs::path v2 = resolve_data / "OFXPluginCacheV2.xml";
  fs::path v1 = resolve_data / "OFXPluginCache.xml";
};

// V1 was never written and is not created. pgrep is asked exactly once, case-insensitively, for
// "resolve".
TEST_F(CacheFiles, DropsOurBlocksAndKeepsTheRest) {
  std::string other = block("Other.ofx.bundle");
  write_text(v2, kHead + block("QuorvelPro.ofx.bundle") + "\n" + other + "\n" +
                     block("Quorvel.ofx.bundle") + "\n" + kTail);
  EXPECT_TRUE(clear_ofx_plugin_cache(paths));
  EXPECT_EQ(read_text(v2), kHead + other + "\n" + kTail);
  EXPECT_FALSE(fs::exists(v1));
  auto pgrep = fakes.calls_of("pgrep");
  ASSERT_EQ(pgrep.size(), 1u);
  EXPECT_EQ(pgrep[0]["args"], nlohmann::json::array({"-i", "resolve"}));
}

// The same V2 path is rewritten for each case. Only text that parses and holds nothing of ours is
// kept unchanged, with false returned. Text without blocks, without a <cache root, with an
// unclosed block or with a lone non-UTF-8 byte is deleted, and a deletion counts as a change.
TEST_F(CacheFiles, FileOutcomeTable) {
  std::string other = kHead + block("Other.ofx.bundle") + "\n" + kTail;
  struct Case {
    const char* name;
    std::string v2_text;
    bool kept;  // else deleted
    bool changed;
  } cases[] = {
      {"other makers only: left byte for byte", other, true, false},
      {"no <bundle>", std::string(kHead) + kTail, false, true},
      {"no <cache", block("Other.ofx.bundle"), false, true},
      {"an unclosed <bundle>", kHead + block("QuorvelPro.ofx.bundle") + "\n<bundle>\n" + kTail,
       false, true},
      {"not UTF-8", kHead + block("Caf\xE9.ofx.bundle") + "\n" + kTail, false, true},
  };
  for (const auto& c : cases) {
    write_text(v2, c.v2_text);
    EXPECT_EQ(clear_ofx_plugin_cache(paths), c.changed) << c.name;
    EXPECT_EQ(fs::exists(v2), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(read_text(v2), c.v2_text) << c.name;
    }
  }
}

// V2 holds only another vendor's bundle and stays as it is, while V1 loses ours, so the first call
// is true because of V1 alone. A second call finds nothing left in either file and returns false.
TEST_F(CacheFiles, BothFilesAreHandledAndEitherCounts) {
  write_text(v2, kHead + block("Other.ofx.bundle") + "\n" + kTail);
  write_text(v1,
             kHead + block("Quorvel.ofx.bundle") + "\n" + block("Other.ofx.bundle") + "\n" + kTail);
  EXPECT_TRUE(clear_ofx_plugin_cache(paths));
  EXPECT_EQ(read_text(v1), kHead + block("Other.ofx.bundle") + "\n" + kTail);
  EXPECT_FALSE(clear_ofx_plugin_cache(paths));
}

TEST_F(CacheFiles, AFolderInPlaceOfACacheFileCannotBeDeletedAndDoesNotCount) {
  fs::create_directories(v2);
  EXPECT_FALSE(clear_ofx_plugin_cache(paths));
  EXPECT_TRUE(fs::is_directory(v2));
}

// A FIFO opened for reading would wait for a writer. The call must return anyway, treat the FIFO
// as unreadable and delete it; symlink_status checks that the name itself is gone.
TEST_F(CacheFiles, AFifoInPlaceOfACacheFileIsUnreadableAndDeletedWithoutWaiting) {
  fs::create_directories(resolve_data);
  ASSERT_EQ(::mkfifo(v2.c_str(), 0666), 0);
  EXPECT_TRUE(clear_ofx_plugin_cache(paths));
  EXPECT_FALSE(fs::exists(fs::symlink_status(v2)));
}

// pgrep prints a pid, so nothing is touched. V2 keeps our block, and V1, which would otherwise be
// deleted as unparsable, keeps its text.
TEST_F(CacheFiles, NothingIsTouchedWhileResolveRuns) {
  std::string ours = kHead + block("QuorvelPro.ofx.bundle") + "\n" + kTail;
  write_text(v2, ours);
  write_text(v1, "not xml at all");
  fakes.set_stdout("pgrep", "4242\n");
  EXPECT_FALSE(clear_ofx_plugin_cache(paths));
  EXPECT_EQ(read_text(v2), ours);
  EXPECT_EQ(read_text(v1), "not xml at all");
}

TEST_F(CacheFiles, WithoutAHomeFolderNothingHappens) {
  write_text(v2, kHead + block("QuorvelPro.ofx.bundle") + "\n" + kTail);
  paths.home.reset();
  EXPECT_FALSE(clear_ofx_plugin_cache(paths));
  EXPECT_TRUE(fs::exists(v2));
}

// Only stdout decides: any listed pid means running, even with exit status 2, and empty output
// with status 1 means not running. For the missing case, PATH is narrowed to the FakeTools bin
// folder before the script is removed, so no other pgrep can be found.
TEST(ResolveIsRunning, AnswersFromWhatPgrepPrints) {
  struct Case {
    const char* name;
    std::string out;
    int exit;
    bool present;
    bool running;
  } cases[] = {
      {"a process listed", "812\n", 0, true, true},
      {"nothing listed", "", 1, true, false},
      {"output with a failing status still counts", "812\n", 2, true, true},
      {"pgrep missing", "", 0, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTools fakes(dir.path(), {"pgrep"});
    fakes.set_stdout("pgrep", c.out);
    fakes.set_exit("pgrep", c.exit);
    if (!c.present) {
      setenv("PATH", fakes.bin().c_str(), 1);
      fakes.remove("pgrep");
    }
    EXPECT_EQ(resolve_is_running(), c.running) << c.name;
  }
}

TEST(OfxPluginsDir, IsUnderTheRoot) {
  TempDir dir;
  auto paths = dir.paths();
  EXPECT_EQ(ofx_plugins_dir(paths), paths.root / "Library" / "OFX" / "Plugins");
}

}  // namespace
}  // namespace quorvel
