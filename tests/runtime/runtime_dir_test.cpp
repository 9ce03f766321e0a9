/*
 * Tests how the runtime folder is found, how runtime.json is read, and when an installed runtime
 * or models version counts. Each test makes a throwaway home with TempDir, builds a runtime folder
 * with lay_out, then checks runtime_dir, read_runtime_json, the two installed-version readers and
 * the two needs-install checks against it. Fresh homes per case keep layouts from leaking between
 * cases.
 */
#include "runtime/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// What a runtime folder holds, as a test lays it out.
struct Layout {
  // The text written to runtime.json as it stands; none writes no record at all.
  std::optional<std::string> runtime_json;
  std::vector<std::string> files;    // relative to the runtime folder
  std::vector<std::string> folders;  // relative to the runtime folder
};

// Makes the runtime folder, writes runtime.json, empty files, then folders, and returns the
// runtime folder so tests can plant more beside it.
fs::path lay_out(const Paths& paths, const Layout& layout) {
  // Dereferences the optional, so callers must keep a home in `paths`.
  fs::path base = *runtime_dir(paths);
  fs::create_directories(base);
  if (layout.runtime_json) write_text(base / "runtime.json", *layout.runtime_json);
  for (const auto& file : layout.files) write_text(base / file, "");
  for (const auto& folder : layout.folders) fs::create_directories(base / folder);
  return base;
}

// With no home, every query answers none.
TEST(RuntimeDir, BelowTheUsersQuorvelFolderAndNoneWithoutHome) {
  TempDir dir;
  auto paths = dir.paths();
  EXPECT_EQ(runtime_dir(paths), dir / "home/Library/Application Support/Quorvel/runtime");

  paths.home.reset();
  EXPECT_EQ(runtime_dir(paths), std::nullopt);
  EXPECT_EQ(read_runtime_json(paths), std::nullopt);
  EXPECT_EQ(installed_runtime_version(paths), std::nullopt);
  EXPECT_EQ(installed_models_version(paths), std::nullopt);
  // Nothing installed, so any offered version needs an install, while no offer needs none.
  EXPECT_TRUE(runtime_needs_install(paths, "1.0"));
  EXPECT_FALSE(runtime_needs_install(paths, std::nullopt));
  EXPECT_TRUE(models_need_install(paths, "7"));
}

TEST(InstalledVersions, ReadFromRuntimeJsonAndTheFilesItNames) {
  const std::string python = "1.2.0/bin/python3";
  const std::string manifest = "1.2.0/models/manifest.json";
  const std::string both = R"({"version":"1.2.0","models_version":"7"})";
  struct Case {
    const char* what;
    Layout layout;
    std::optional<std::string> runtime, models;
  };
  // A runtime version counts only when "version" is a text and {version}/bin/python3 is a file.
  // Models count only on top of a counted runtime, with a text "models_version" and
  // {version}/models/manifest.json as a file. So "python missing" loses both, though the manifest
  // is there.
  const Case cases[] = {
      {"nothing there", {}, std::nullopt, std::nullopt},
      {"runtime only", {R"({"version":"1.2.0"})", {python}, {}}, "1.2.0", std::nullopt},
      {"runtime and models", {both, {python, manifest}, {}}, "1.2.0", "7"},
      {"python missing", {both, {manifest}, {}}, std::nullopt, std::nullopt},
      {"python a folder", {both, {manifest}, {python}}, std::nullopt, std::nullopt},
      {"manifest missing", {both, {python}, {}}, "1.2.0", std::nullopt},
      {"manifest a folder", {both, {python}, {manifest}}, "1.2.0", std::nullopt},
      {"version not a text", {R"({"version":120})", {python}, {}}, std::nullopt, std::nullopt},
      {"version missing",
       {R"({"models_version":"7"})", {python, manifest}, {}},
       std::nullopt,
       std::nullopt},
      {"models version not a text",
       {R"({"version":"1.2.0","models_version":7})", {python, manifest}, {}},
       "1.2.0",
       std::nullopt},
      {"models version unsafe",
       {R"({"version":"1.2.0","models_version":"../1.2.0/models"})", {python, manifest}, {}},
       "1.2.0",
       std::nullopt},
      {"not an object", {R"(["1.2.0"])", {python}, {}}, std::nullopt, std::nullopt},
      {"not JSON", {R"({"version":"1.2.0")", {python}, {}}, std::nullopt, std::nullopt},
      {"byte-order mark",
       {"\xEF\xBB\xBF{\"version\":\"1.2.0\"}", {python}, {}},
       std::nullopt,
       std::nullopt},
      {"not UTF-8",
       {"{\"version\":\"1.2.0\",\"x\":\"\xFF\"}", {python}, {}},
       std::nullopt,
       std::nullopt},
      {"extra members",
       {R"({"schema":1,"platform":"macos","version":"1.2.0"})", {python}, {}},
       "1.2.0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto paths = dir.paths();
    lay_out(paths, c.layout);
    // The streamed `what` names the failing case in the output.
    EXPECT_EQ(installed_runtime_version(paths), c.runtime) << c.what;
    EXPECT_EQ(installed_models_version(paths), c.models) << c.what;
  }
}

// The files that "../x" would name really exist, so only a refusal of the version text itself,
// before any path is built, gives none.
TEST(InstalledVersions, AnUnsafeVersionNeverReachesTheDisk) {
  TempDir dir;
  auto paths = dir.paths();
  // "../x" would lead to {Quorvel}/x/bin/python3, which exists.
  auto base = lay_out(paths, {R"({"version":"../x","models_version":"7"})", {}, {}});
  // Lands beside the runtime folder, at the place the unsafe version would point.
  write_text(base / "../x/bin/python3", "");
  write_text(base / "../x/models/manifest.json", "");
  EXPECT_EQ(installed_runtime_version(paths), std::nullopt);
  EXPECT_EQ(installed_models_version(paths), std::nullopt);
}

// The python path is followed through a link: a link to a file counts, and a dangling one does
// not.
TEST(InstalledVersions, ALinkToAFileCountsAsThePython) {
  TempDir dir;
  auto paths = dir.paths();
  auto base = lay_out(paths, {R"({"version":"1.2.0"})", {"real-python"}, {"1.2.0/bin"}});
  fs::create_symlink(base / "real-python", base / "1.2.0/bin/python3");
  EXPECT_EQ(installed_runtime_version(paths), "1.2.0");
  fs::remove(base / "real-python");  // now a dangling link
  EXPECT_EQ(installed_runtime_version(paths), std::nullopt);
}

// Any parsed JSON value comes back, even an array; text that fails to parse gives none.
TEST(ReadRuntimeJson, AnyJsonValueOrNone) {
  TempDir dir;
  auto paths = dir.paths();
  EXPECT_EQ(read_runtime_json(paths), std::nullopt);
  lay_out(paths, {"[1,\"two\"]", {}, {}});
  EXPECT_EQ(read_runtime_json(paths), nlohmann::json::parse("[1,\"two\"]"));
  // Laying out again overwrites runtime.json in the same home.
  lay_out(paths, {"not json", {}, {}});
  EXPECT_EQ(read_runtime_json(paths), std::nullopt);
}

// The status reads runtime.json on every call: something planted in its place must read as no
// record at once, not hang the status or fill the memory.
TEST(ReadRuntimeJson, AFifoOrADeviceInItsPlaceIsNoRecord) {
  TempDir dir;
  auto paths = dir.paths();
  fs::path file = lay_out(paths, {}) / "runtime.json";
  // Asserted, because without the FIFO the check below would test only a missing file.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_runtime_json(paths), std::nullopt);
  fs::remove(file);
  // The FIFO is removed first because a link cannot be made over an existing name.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(read_runtime_json(paths), std::nullopt);
}

// Needs-install compares exact text with no ordering. For example, "1.1" against "1.0" is needed
// even though it is lower, and against "1.1.0" or "1.1 " it is needed too. No offer never needs an
// install.
TEST(NeedsInstall, AnOfferDiffersFromWhatIsInstalled) {
  struct Case {
    std::optional<std::string> installed;  // runtime and models of this version, when any
    std::optional<std::string> offered;
    bool needed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1.1", std::nullopt, false},
      {std::nullopt, "1.0", true},
      {"1.1", "1.0", true},
      {"1.1", "1.1", false},
      {"1.1", "1.1.0", true},
      {"1.1", "1.1 ", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto paths = dir.paths();
    if (c.installed) {
      std::string v = *c.installed;
      // For v = "1.1" this writes {"version":"1.1","models_version":"1.1"} plus 1.1/bin/python3
      // and 1.1/models/manifest.json, so both checks see the same version installed.
      lay_out(paths, {R"({"version":")" + v + R"(","models_version":")" + v + R"("})",
                      {v + "/bin/python3", v + "/models/manifest.json"},
                      {}});
    }
    // A missing version prints as "-", giving labels such as "- / 1.0".
    auto label = c.installed.value_or("-") + " / " + c.offered.value_or("-");
    EXPECT_EQ(runtime_needs_install(paths, c.offered), c.needed) << label;
    EXPECT_EQ(models_need_install(paths, c.offered), c.needed) << label;
  }
}

}  // namespace
}  // namespace quorvel
