#include "runtime/runtime_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/swap_note.h"
#include "runtime/runtime_dir.h"
#include "runtime/unpack.h"
#include "support/child_deadline.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_text;

const std::string kZip(64, 'a');

TEST(WriteRuntimeJson, WritesTheRecordPrettyWithSortedKeys) {
  TempDir dir;
  auto clock = fixed_clock(1'800'000'000);
  ASSERT_TRUE(write_runtime_json(clock, dir.path(), "1.2.0", kZip, std::nullopt, "4.5.6"));
  EXPECT_EQ(read_text(dir / "runtime.json"),
            "{\n"
            "  \"installed_at\": 1800000000,\n"
            "  \"installed_by\": \"Quorvel Plugin Manager 4.5.6\",\n"
            "  \"platform\": \"macos\",\n"
            "  \"python\": \"" +
                (dir / "1.2.0/bin/python3").string() +
                "\",\n"
                "  \"schema\": 1,\n"
                "  \"version\": \"1.2.0\",\n"
                "  \"zip_sha256\": \"" +
                kZip +
                "\"\n"
                "}");

  ASSERT_TRUE(write_runtime_json(clock, dir.path(), "1.2.0", "", ModelsRecord{"7", "bb"}, "4.5.6"));
  std::string text = read_text(dir / "runtime.json");
  auto by = text.find("installed_by"), sha = text.find("models_sha256"),
       version = text.find("models_version"), platform = text.find("platform");
  EXPECT_TRUE(by < sha && sha < version && version < platform) << text;
  EXPECT_NE(text.find("\"zip_sha256\": \"\""), std::string::npos);
  // The record is written beside itself and renamed: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteRuntimeJson, AFailedRenameIsAnErrorAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "runtime.json/held", "");  // a folder where the record goes
  auto written =
      write_runtime_json(fixed_clock(1), dir.path(), "1.2.0", kZip, std::nullopt, "4.5.6");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir / "runtime.json/held"));
}

class RemoveOldRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir / "runtime";
    // What installs leave: runtimes (each with its manifest) and download parts.
    for (const char* file :
         {"1.2.0/bin/python3", "1.1.0/runtime_manifest.json",
          ".old-1.2.0-1800000000/runtime_manifest.json", ".download-models-7/part-001",
          ".incoming-1.3.0/runtime_manifest.json"}) {
      write_text(base / file, "");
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

TEST_F(RemoveOldRuntimes, RemovesTheFoldersInstallsLeftAndLeavesALinkAlone) {
  tools.set_exit("pgrep", 1);
  remove_old_runtimes(base, "1.2.0");
  EXPECT_EQ(left(),
            (std::set<std::string>{"1.2.0", "runtime.json", ".download-1.2.0.zip", "linked"}));
  EXPECT_EQ(read_text(dir / "elsewhere/precious"), "keep");
  EXPECT_TRUE(fs::exists(base / "1.2.0/bin"));
}

// The runtime folder as a link to a folder the user keeps other things in (moved to another disk):
// the sweep goes through the link, so only what an install made may go.
struct SweepEntry {
  const char* name;
  std::function<void(const fs::path& entry, const fs::path& outside)> make;
  bool removed;
};

TEST(RemoveOldRuntimesBehindALink, OnlyTheOldRuntimeGoes) {
  TempDir dir;
  FakeTools tools{dir.path(), {"pgrep"}};
  tools.set_exit("pgrep", 1);
  fs::path target = dir / "other-disk";
  fs::path outside = dir / "outside";
  fs::path base = dir / "Quorvel" / "runtime";
  fs::create_directories(base.parent_path());
  fs::create_directories(target);
  fs::create_directory_symlink(target, base);
  write_text(outside / "1.0.0/runtime_manifest.json", "{}");
  write_text(outside / "1.0.0/bin/python3", "");
  write_text(outside / "precious", "keep");

  auto file = [](std::string relative, std::string text = "x") {
    return [relative, text](const fs::path& entry, const fs::path&) {
      write_text(entry / relative, text);
    };
  };
  auto runtime = [](const fs::path& entry, const fs::path&) {
    write_text(entry / "runtime_manifest.json", "{}");
    write_text(entry / "bin/python3", "");
  };
  // A Python environment as `python3 -m venv` makes it: an interpreter that links to the system's,
  // and every name a label could have.
  auto venv = [](const fs::path& entry, const fs::path&) {
    write_text(entry / "pyvenv.cfg", "home = /usr/bin\n");
    write_text(entry / "lib/python3.12/site-packages/torch/__init__.py", "");
    fs::create_directories(entry / "bin");
    fs::create_symlink("/usr/bin/python3", entry / "bin/python3");
  };
  // A copied environment: its interpreter a real file.
  auto copied_venv = [](const fs::path& entry, const fs::path&) {
    write_text(entry / "pyvenv.cfg", "home = /usr/bin\n");
    write_text(entry / "bin/python3", "");
  };
  auto linked_to_outside = [](std::string relative) {
    return [relative](const fs::path& entry, const fs::path& outside) {
      fs::create_directories((entry / relative).parent_path());
      fs::create_symlink(outside / "1.0.0/runtime_manifest.json", entry / relative);
    };
  };
  const std::vector<SweepEntry> entries = {
      {"important_project", file("src/main.c"), false},
      {"photos", file("holiday.jpg"), false},
      {"notes.txt", [](const fs::path& entry, const fs::path&) { write_text(entry, "mine"); },
       false},
      {"link-outside",
       [](const fs::path& entry, const fs::path& outside) {
         fs::create_directory_symlink(outside, entry);
       },
       false},
      {"1.0.0",  // a version's name, linked to a runtime elsewhere
       [](const fs::path& entry, const fs::path& outside) {
         fs::create_directory_symlink(outside / "1.0.0", entry);
       },
       false},
      {"2.0", file("draft.txt"), false},  // a label's name, but no runtime in it
      {"my runtime", runtime, false},     // a runtime, but not under a version's name
      {"1.0.5",                           // "bin" is a link, so nothing of ours is in it
       [](const fs::path& entry, const fs::path& outside) {
         fs::create_directories(entry);
         fs::create_directory_symlink(outside / "1.0.0/bin", entry / "bin");
       },
       false},
      {".download-photos", file("holiday.jpg"), false},  // a parts folder's name, not parts
      // Python environments: an interpreter in "bin" is no runtime of ours, whatever the name.
      {"ml-env", venv, false},
      {".venv", venv, false},
      {"3.12", copied_venv, false},
      {"1.0.9",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / "bin/python3.12", "");
         fs::create_symlink("python3.12", entry / "bin/python3");
       },
       false},
      {".old-3.12-1700000000", copied_venv, false},
      {".incoming-3.13", copied_venv, false},
      // The marks as links to something elsewhere are no marks.
      {"1.0.8", linked_to_outside("runtime_manifest.json"), false},
      {".old-1.0.8-1700000000", linked_to_outside("runtime_manifest.json"), false},
      {".incoming-1.0.8", linked_to_outside(".quorvel-unpacking"), false},
      {".incoming-1.0.7", file(".quorvel-unpacking/inside"), false},  // a folder, not the mark
      {".download-1.0.8", linked_to_outside(".joining-1"), false},
      {".download-1.0.7", file(".joining-1/inside"), false},
      {"1.1.0", runtime, true},
      {".old-1.2.0-1800000000", runtime, true},
      {".incoming-1.3.0", file("runtime_manifest.json", "{}"), true},  // checked, not yet moved
      {".incoming-1.4.0",  // killed while unpacking: the mark and half a file
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / ".quorvel-unpacking", "");
         write_text(entry / "lib/libpython3.12.dylib", "half");
       },
       true},
      {".incoming-1.5.0", file(".quorvel-unpacking", ""), true},  // killed before the first entry
      {".download-models-7", file("part-001"), true},
      {".download-1.3.0",  // killed while joining: parts and the archive joined so far
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / "part-001", "1");
         write_text(entry / "part-002", "2");
         write_text(entry / ".joining-Ab12Cd", "12");
       },
       true},
      {".download-1.4.0", file(".joining-Xy34Zw", ""), true},  // killed before any part
      // Names that only look like a download's parts, or an empty folder, prove nothing.
      {".download-takes",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / "part-1.wav", "take one");
         write_text(entry / "part-2.wav", "take two");
       },
       false},
      {".download-1.8.0",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / "part-001", "1");
         write_text(entry / "part-01", "mine");
       },
       false},
      {".download-1.8.1",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / "part-001", "1");
         write_text(entry / "part-002/inside", "mine");
       },
       false},
      {".download-1.2.0", [](const fs::path&, const fs::path&) {}, false},
      // Downloads of this program, known by their mark: killed while fetching, while unpacking
      // the archive, right after the folder was made, and under the name taken when the plain one
      // was not free.
      {".download-1.5.0",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / ".quorvel-download", "");
         write_text(entry / "part-001", "1");
         write_text(entry / ".joining-Ab12Cd", "1");
       },
       true},
      {".download-1.7.0",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / ".quorvel-download", "");
         write_text(entry / "archive.zip", "the whole archive");
       },
       true},
      {".download-1.6.0", file(".quorvel-download", ""), true},
      {".download-models-8~2", file(".quorvel-download", ""), true},
      {".download-models-8~1", file(".quorvel-download", ""), false},  // no name of ours
      {".download-1.7.1", linked_to_outside(".quorvel-download"), false},
      // Runtimes being unpacked, the archive's files beside the mark.
      {".incoming-1.6.0",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / ".quorvel-unpacking", "");
         write_text(entry / "runtime/lib/libpython3.12.dylib", "half");
       },
       true},
      {".incoming-1.6.0~3", file(".quorvel-unpacking", ""), true},
      // Work folders being made: empty, or with nothing but a mark.
      {".quorvel-new-Ab12Cd", [](const fs::path&, const fs::path&) {}, true},
      {".quorvel-new-Ef34Gh", file(".quorvel-download", ""), true},
      {".quorvel-new-Ij56Kl", file("photo.jpg"), false},
      {".quorvel-new-my-photos", [](const fs::path&, const fs::path&) {}, false},
      // Folders being removed: killed with the mark and part of the rest left, or once only the
      // folder was left; without the mark, or under another name, they are not ours.
      {".quorvel-removing-Ab12Cd",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry / kRemovingMarkName, "");
         write_text(entry / "lib/libpython3.12.dylib", "half");
       },
       true},
      {".quorvel-removing-Cd34Ef", [](const fs::path&, const fs::path&) {}, true},
      {".quorvel-removing-Ef56Gh", file("photo.jpg"), false},
      {".quorvel-removing-Gh78Ij", linked_to_outside(kRemovingMarkName), false},
      {".quorvel-removing-my-photos", file(kRemovingMarkName, ""), false},
      // The record that a kill left at its temporary name, and files of that name form that are
      // not records of ours.
      {"runtime.json.tmp-Ab12Cd",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry, "{\n  \"installed_at\": 1800000000,\n  \"installed_by\": ");
       },
       true},
      {"runtime.json.tmp-Cd34Ef",
       [](const fs::path& entry, const fs::path&) { write_text(entry, ""); }, true},
      {"runtime.json.tmp-Ef56Gh",
       [](const fs::path& entry, const fs::path&) { write_text(entry, "my notes"); }, false},
      {"runtime.json.tmp-Gh78Ij",
       [](const fs::path& entry, const fs::path& outside) {
         write_text(outside / "record", "{\n  \"installed_at\": 1");
         fs::create_symlink(outside / "record", entry);
       },
       false},
      // The note of a swap is no work to sweep; what a kill left of writing it is, and a file of
      // that name form that is no note of ours is not.
      {".runtime-swap.json",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry, std::string(kSwapNoteStart) + "{}, \"replaces\": null, \"schema\": 1}");
       },
       false},
      {".runtime-swap.json.tmp-Ab12Cd",
       [](const fs::path& entry, const fs::path&) {
         write_text(entry, std::string(kSwapNoteStart) + "{\n    \"incom");
       },
       true},
      {".runtime-swap.json.tmp-Cd34Ef",
       [](const fs::path& entry, const fs::path&) { write_text(entry, "my notes"); }, false},
      {"1.2.0", runtime, false},  // the one installed
  };
  for (const auto& entry : entries) {
    for (const char* empty : {".download-1.2.0", ".quorvel-new-Ab12Cd", ".quorvel-new-my-photos",
                              ".quorvel-removing-Cd34Ef"}) {
      if (std::string(entry.name) == empty) fs::create_directories(target / entry.name);
    }
    entry.make(target / entry.name, outside);
  }

  remove_old_runtimes(base, "1.2.0");

  for (const auto& entry : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(target / entry.name)), !entry.removed) << entry.name;
  }
  EXPECT_TRUE(fs::is_symlink(base));
  EXPECT_EQ(read_text(target / "important_project/src/main.c"), "x");
  EXPECT_EQ(read_text(outside / "precious"), "keep");
  EXPECT_TRUE(fs::exists(outside / "1.0.0/bin/python3"));
}

TEST_F(RemoveOldRuntimes, TouchesNothingWhileDaVinciResolveRuns) {
  tools.set_stdout("pgrep", "4242\n");
  auto before = left();
  remove_old_runtimes(base, "1.2.0");
  EXPECT_EQ(left(), before);
}

// A runtime folder that is no folder the sweep can list: the sweep neither throws (that would end
// the install that called it) nor makes, removes or changes anything anywhere.
TEST_F(RemoveOldRuntimes, AFolderThatCannotBeListedIsLeftAsItIs) {
  tools.set_exit("pgrep", 1);
  write_text(dir / "plain-file", "keep");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "plain-file", dir / "to-file");
  auto before = tree_of(dir.path(), "fakes");
  for (const char* name : {"missing", "plain-file", "plain-file/runtime", "dangling", "to-file"}) {
    EXPECT_NO_THROW(remove_old_runtimes(dir / name, "1.2.0")) << name;
    EXPECT_EQ(tree_of(dir.path(), "fakes"), before) << name;
  }
}

std::set<std::string> names_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A work folder appears with its mark, is gone on with or made afresh as asked, and goes around
// whatever of the user's stands at its name.
TEST(ClaimWorkFolder, MakesReusesReplacesAndGoesAround) {
  TempDir dir;
  fs::path base = dir / "runtime";
  fs::create_directories(base);
  auto claim = [&](const std::string& name, const char* mark, ExistingWork existing) {
    return claim_work_folder(base, base, name, mark, existing);
  };

  auto made = claim(".download-1.2.0", kDownloadMarkName, ExistingWork::Reuse);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, base / ".download-1.2.0");
  EXPECT_EQ(names_of(*made), std::set<std::string>{kDownloadMarkName});
  EXPECT_EQ(names_of(base), std::set<std::string>{".download-1.2.0"});  // no private name left
  EXPECT_EQ(find_work_folder(base, ".download-1.2.0"), made.value());

  write_text(*made / "part-001", "1");
  EXPECT_EQ(claim(".download-1.2.0", kDownloadMarkName, ExistingWork::Reuse).value(), *made);
  EXPECT_TRUE(fs::exists(*made / "part-001"));
  EXPECT_EQ(claim(".download-1.2.0", kDownloadMarkName, ExistingWork::Replace).value(), *made);
  EXPECT_EQ(names_of(*made), std::set<std::string>{kDownloadMarkName});

  // The previous version's parts are taken over with the mark.
  write_text(base / ".download-models-7/part-001", "1");
  EXPECT_EQ(claim(".download-models-7", kDownloadMarkName, ExistingWork::Reuse).value(),
            base / ".download-models-7");
  EXPECT_EQ(names_of(base / ".download-models-7"),
            (std::set<std::string>{kDownloadMarkName, "part-001"}));

  // The user's folders at the names stay as they are, a link among them.
  write_text(base / ".incoming-1.3.0/keep.txt", "mine");
  write_text(dir / "elsewhere" / kIncomingMarkName, "");
  fs::create_directory_symlink(dir / "elsewhere", base / ".incoming-1.3.0~2");
  auto around = claim(".incoming-1.3.0", kIncomingMarkName, ExistingWork::Replace);
  ASSERT_TRUE(around) << around.error().message;
  EXPECT_EQ(*around, base / ".incoming-1.3.0~3");
  EXPECT_EQ(read_text(base / ".incoming-1.3.0/keep.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(base / ".incoming-1.3.0~2"));
  EXPECT_EQ(names_of(dir / "elsewhere"), std::set<std::string>{kIncomingMarkName});
  EXPECT_EQ(find_work_folder(base, ".incoming-1.3.0"), around.value());

  // Every name taken: the folder is named, and nothing is made or touched.
  for (int n = 1; n <= 9; ++n) {
    write_text(base / (".incoming-2.0.0" + (n == 1 ? "" : "~" + std::to_string(n))) / "keep", "");
  }
  auto before = names_of(base);
  auto taken = claim(".incoming-2.0.0", kIncomingMarkName, ExistingWork::Replace);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find((base / ".incoming-2.0.0").string()), std::string::npos)
      << taken.error().message;
  EXPECT_EQ(names_of(base), before);
  EXPECT_FALSE(find_work_folder(base, ".incoming-2.0.0"));
}

// Nothing goes that is not the store's, however it is reached.
TEST(RemoveStoreEntry, RemovesOnlyWhatIsTheStoresOwn) {
  TempDir dir;
  fs::path base = dir / "runtime";
  fs::path outside = dir / "outside";
  write_text(outside / "precious", "keep");
  write_text(outside / kDownloadMarkName, "");
  write_text(base / ".download-1.2.0/keep.txt", "mine");         // the user's
  write_text(base / ".download-1.3.0" / kDownloadMarkName, "");  // ours
  write_text(base / ".download-1.3.0/part-001", "1");
  fs::create_directory_symlink(outside, base / ".download-1.3.0/inner");  // a link inside ours
  fs::create_directory_symlink(outside, base / ".download-1.4.0");        // ours only elsewhere

  for (const fs::path& refused :
       {base / ".download-1.2.0", base / ".download-1.2.0/keep.txt", base / ".download-1.4.0",
        base / ".download-1.4.0/precious", base / ".download-1.3.0/inner/precious", dir / "outside",
        base, base / ".." / "outside"}) {
    SCOPED_TRACE(refused.string());
    EXPECT_FALSE(remove_store_entry(base, refused));
  }
  EXPECT_EQ(read_text(base / ".download-1.2.0/keep.txt"), "mine");
  EXPECT_EQ(names_of(outside), (std::set<std::string>{kDownloadMarkName, "precious"}));

  EXPECT_TRUE(remove_store_entry(base, base / ".download-1.3.0/part-001"));
  EXPECT_TRUE(remove_store_entry(base, base / ".download-1.3.0/inner"));  // the link as itself
  EXPECT_TRUE(remove_store_entry(base, base / ".download-1.3.0/never-there"));
  EXPECT_EQ(names_of(base / ".download-1.3.0"), std::set<std::string>{kDownloadMarkName});
  EXPECT_TRUE(remove_store_entry(base, base / ".download-1.3.0"));
  EXPECT_EQ(names_of(base), (std::set<std::string>{".download-1.2.0", ".download-1.4.0"}));
  EXPECT_EQ(names_of(outside), (std::set<std::string>{kDownloadMarkName, "precious"}));
}

// A runtime whose archive held a folder at the name of the mark of a removal goes whole all the
// same.
TEST(RemoveStoreEntry, ARuntimeHoldingAFolderAtTheMarksNameGoesWhole) {
  TempDir dir;
  fs::path base = dir / "runtime";
  write_text(base / "1.1.0" / kRuntimeManifestName, "{}");
  write_text(base / "1.1.0/bin/python3", "");
  write_text(base / "1.1.0" / kRemovingMarkName / "the archive's", "");
  ASSERT_TRUE(remove_store_entry(base, base / "1.1.0"));
  EXPECT_TRUE(names_of(base).empty());
}

// The work of the recorded versions goes only once what runtime.json names is in place: the
// runtime checked as that version with its interpreter, and the models it names checked as theirs.
// Until then a set-aside copy may be what the record speaks of, and everything stays.
TEST(RecoverRuntimeStore, TheWorkOfTheRecordedVersionsGoesOnlyOnceTheyAreInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& runtime)> spoil;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"in place", [](const fs::path&) {}, true},
      {"other models in place",
       [](const fs::path& runtime) {
         write_text(runtime / "models" / kModelsManifestName, R"({"models_version":"8"})");
       },
       false},
      {"no models in place", [](const fs::path& runtime) { fs::remove_all(runtime / "models"); },
       false},
      {"a runtime checked as another version",
       [](const fs::path& runtime) {
         write_text(runtime / kRuntimeManifestName, R"({"runtime_version":"1.3.1"})");
       },
       false},
      {"no interpreter", [](const fs::path& runtime) { fs::remove(runtime / "bin/python3"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeTools tools{dir.path(), {"pgrep"}};
    tools.set_exit("pgrep", 1);
    Paths paths = dir.paths();
    fs::path base = *runtime_dir(paths);
    fs::path runtime = base / "1.3.0";
    write_text(base / "runtime.json", R"({"version":"1.3.0","models_version":"7"})");
    write_text(runtime / kRuntimeManifestName, R"({"runtime_version":"1.3.0"})");
    write_text(runtime / "bin/python3", "");
    write_text(runtime / "models" / kModelsManifestName, R"({"models_version":"7"})");
    // What runs of 1.3.0 and of models 7 left.
    write_text(base / ".old-1.3.0-1800000000" / kRuntimeManifestName, "{}");
    write_text(base / ".incoming-1.3.0" / kIncomingMarkName, "");
    write_text(base / ".download-1.3.0" / kDownloadMarkName, "");
    write_text(base / ".download-models-7" / kDownloadMarkName, "");
    write_text(runtime / ".incoming-models-7" / kIncomingMarkName, "");
    write_text(runtime / ".old-models-1800000000" / kModelsManifestName, "{}");
    c.spoil(runtime);
    std::set<std::string> all = names_of(base), all_inside = names_of(runtime);

    recover_runtime_store(paths);

    if (c.removed) {
      all = {"1.3.0", "runtime.json"};
      all_inside = {"bin", "models", kRuntimeManifestName};
    }
    EXPECT_EQ(names_of(base), all);
    EXPECT_EQ(names_of(runtime), all_inside);
  }
}

// A models swap noted and then made by hand, as an install makes it. Until the note is settled the
// readers go by what stands in place: runtime.json while the place holds what the note replaces,
// the note's record once something else stands there. The start writes runtime.json from the note
// (not on a full disk: the note then stays, and the readers still go by it) and keeps the note for
// the tidy, which removes the run's incoming folder and the copy set aside, and then the note. The
// interpreter that the record names is always the runtime's own.
TEST(RuntimeSwapNote, TheReadersAndTheStartGoByWhatStandsInPlace) {
  TempDir dir;
  FakeTools tools{dir.path(), {"pgrep"}};
  tools.set_exit("pgrep", 1);
  Paths paths = dir.paths();
  fs::path base = *runtime_dir(paths);
  fs::path runtime = base / "1.3.0";
  auto clock = fixed_clock(1'800'000'000);
  write_text(runtime / kRuntimeManifestName, R"({"runtime_version":"1.3.0"})");
  ASSERT_TRUE(write_runtime_json(clock, base, "1.3.0", kZip, ModelsRecord{"7", "77"}, "4.5.6"));
  write_text(runtime / "bin/python3", "");
  write_text(runtime / "models" / kModelsManifestName, R"({"models_version":"7"})");
  fs::path incoming = runtime / ".incoming-models-8";
  write_text(incoming / kIncomingMarkName, "");
  write_text(incoming / "models" / kModelsManifestName, R"({"models_version":"8"})");
  auto record = runtime_json_record(clock, base, "1.3.0", kZip, ModelsRecord{"8", "88"}, "4.5.6");
  // The interpreter the record names is the runtime's own, whatever a note says.
  auto noted = record;
  noted["python"] = "/elsewhere/bin/python3";
  ASSERT_TRUE(note_runtime_swap(base, RuntimeSwap::Of::Models, noted, incoming));
  auto models_record = [&] {
    return label_member(read_runtime_json_file(paths), "models_version");
  };

  EXPECT_EQ(installed_models_version(paths), "7");
  fs::rename(runtime / "models", runtime / ".old-models-1800000000");
  fs::rename(incoming / "models", runtime / "models");
  EXPECT_EQ(installed_models_version(paths), "8");
  EXPECT_EQ(read_runtime_json(paths), record);
  EXPECT_EQ(models_record(), "7");

  ASSERT_EQ(testing::run_in_child(
                [&] {
                  testing::limit_file_size(16);
                  put_back_runtime_store(paths);
                  return 0;
                },
                std::chrono::seconds(30)),
            0);
  EXPECT_EQ(models_record(), "7");
  EXPECT_EQ(installed_models_version(paths), "8");
  EXPECT_TRUE(fs::exists(base / kRuntimeSwapNoteName));

  put_back_runtime_store(paths);
  EXPECT_EQ(read_runtime_json_file(paths), record);
  EXPECT_TRUE(fs::exists(base / kRuntimeSwapNoteName));
  EXPECT_TRUE(fs::exists(incoming));

  tidy_runtime_store(paths);
  EXPECT_EQ(names_of(base), (std::set<std::string>{"1.3.0", "runtime.json"}));
  EXPECT_EQ(names_of(runtime), (std::set<std::string>{"bin", "models", kRuntimeManifestName}));
  EXPECT_EQ(installed_models_version(paths), "8");
}

// The store's lock is one file in the manager's own folder: another open of it, in this process or
// another, finds it held; with no home folder there is nothing to hold.
TEST(LockRuntimeStore, OneHolderAndTheLockFileInTheManagersFolder) {
  TempDir dir;
  Paths paths = dir.paths();
  auto held = lock_runtime_store(paths, real_sleeper());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(fs::is_regular_file(*paths.manager_support() / kStoreLockName));
  auto again = lock_runtime_store(paths, real_sleeper());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kStoreBusyCause);
  held->reset();
  EXPECT_TRUE(lock_runtime_store(paths, real_sleeper()));

  paths.home.reset();
  auto homeless = lock_runtime_store(paths, real_sleeper());
  ASSERT_TRUE(homeless);
  EXPECT_FALSE(*homeless);
}

// The start-up tidy runs also where a run under sudo left the store's lock file as root's, which
// this user may not open for writing. Root writes whatever the permission bits say, so the user
// is a child that gives up root.
TEST(TidyRuntimeStore, RunsWhereARunAsRootLeftTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file takes root to make";
  TempDir dir;
  Paths paths = dir.paths();
  fs::path base = *runtime_dir(paths);
  testing::hand_to_nobody(dir.path(), base);
  testing::hand_to_nobody(dir.path(), *paths.manager_support());
  write_text(*paths.manager_support() / kStoreLockName, "");
  fs::permissions(*paths.manager_support() / kStoreLockName,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
  // A record that a killed write left, which the tidy removes.
  write_text(base / "runtime.json.tmp-Ab3dE9", "");

  auto status = testing::run_in_child(
      [&] {
        if (!testing::become_nobody()) return 2;
        tidy_runtime_store(paths);
        return 0;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(names_of(base).empty());
}

}  // namespace
}  // namespace quorvel
