#include "runtime/runtime_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

const std::string kZip(64, 'a');

TEST(WriteRuntimeJson, WritesTheRecordPrettyWithSortedKeys) {
  TempDir dir;
  auto clock = fixed_clock(1'800'000'000);
  ASSERT_TRUE(write_runtime_json(clock, dir.path(), "1.2.0", kZip, std::nullopt));
  EXPECT_EQ(read_text(dir / "runtime.json"),
            "{\n"
            "  \"installed_at\": 1800000000,\n"
            "  \"installed_by\": \"Quorvel Plugin Manager 0.1.24\",\n"
            "  \"platform\": \"macos\",\n"
            "  \"python\": \"" + (dir / "1.2.0/bin/python3").string() + "\",\n"
            "  \"schema\": 1,\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"zip_sha256\": \"" + kZip + "\"\n"
            "}");

  ASSERT_TRUE(write_runtime_json(clock, dir.path(), "1.2.0", "", ModelsRecord{"7", "bb"}));
  std::string text = read_text(dir / "runtime.json");
  auto by = text.find("installed_by"), sha = text.find("models_sha256"),
       version = text.find("models_version"), platform = text.find("platform");
  EXPECT_TRUE(by < sha && sha < version && version < platform) << text;
  EXPECT_NE(text.find("\"zip_sha256\": \"\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "runtime.json.tmp"));
}

TEST(WriteRuntimeJson, AFailedWriteLeavesTheOldRecord) {
  TempDir dir;
  write_text(dir / "runtime.json", "old");
  fs::create_directories(dir / "runtime.json.tmp/blocker");  // the temporary file cannot be made
  EXPECT_FALSE(write_runtime_json(fixed_clock(1), dir.path(), "1.2.0", kZip, std::nullopt));
  EXPECT_EQ(read_text(dir / "runtime.json"), "old");
}

class RemoveOldRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir / "runtime";
    for (const char* folder : {"1.2.0/bin", "1.1.0/bin", ".old-1.2.0-1800000000", ".download-models-7",
                               ".incoming-1.3.0"}) {
      fs::create_directories(base / folder);
    }
    write_text(base / "runtime.json", "{}");
    write_text(base / ".download-1.2.0.zip", "zip");
    // A folder of the user's elsewhere, linked into the runtime folder.
    write_text(dir / "elsewhere/precious", "keep");
    fs::create_directory_symlink(dir / "elsewhere", base / "linked");
  }
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(base)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
  FakeTools tools{dir.path(), {"pgrep"}};
  fs::path base;
};

TEST_F(RemoveOldRuntimes, RemovesEveryOtherFolderAndALinkAsALink) {
  tools.set_exit("pgrep", 1);
  remove_old_runtimes(base, "1.2.0");
  EXPECT_EQ(left(), (std::set<std::string>{"1.2.0", "runtime.json", ".download-1.2.0.zip"}));
  EXPECT_EQ(read_text(dir / "elsewhere/precious"), "keep");
  EXPECT_TRUE(fs::exists(base / "1.2.0/bin"));
}

TEST_F(RemoveOldRuntimes, TouchesNothingWhileDaVinciResolveRuns) {
  tools.set_stdout("pgrep", "4242\n");
  auto before = left();
  remove_old_runtimes(base, "1.2.0");
  EXPECT_EQ(left(), before);
  remove_old_runtimes(dir / "missing", "1.2.0");  // a folder that cannot be listed: nothing happens
}

}  // namespace
}  // namespace quorvel
