#include "platform/swap_note.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_text;

// The swap as installers make it: the new copy made beside the old one, the old one moved aside,
// the new one moved in, the old one removed. `stop_after` ends it after that many of the three
// moves, as a kill would.
void swap_in(const fs::path& place, int stop_after = 3) {
  fs::path incoming = place.string() + ".incoming";
  fs::path old = place.string() + ".old";
  write_text(incoming / "version", "new");
  if (stop_after < 1) return;
  if (fs::exists(place)) fs::rename(place, old);
  if (stop_after < 2) return;
  fs::rename(incoming, place);
  if (stop_after < 3) return;
  fs::remove_all(old);
}

TEST(SwapNote, TellsFromThePlaceWhetherTheSwapHappened) {
  struct Case {
    const char* name;
    bool installed_before;
    int stop_after;
    SwapOutcome outcome;
  };
  const Case cases[] = {
      {"killed before the first move", true, 0, SwapOutcome::NotDone},
      {"killed between the two moves", true, 1, SwapOutcome::Unsettled},
      {"killed before the old copy went", true, 2, SwapOutcome::Done},
      {"killed after the swap, before the record", true, 3, SwapOutcome::Done},
      {"first install killed before the move", false, 0, SwapOutcome::NotDone},
      {"first install killed after the move", false, 2, SwapOutcome::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path place = dir / "Thing.bundle";
    if (c.installed_before) write_text(place / "version", "old");
    fs::path note = dir / "swap.json";
    ASSERT_TRUE(write_swap_note(note, place, json{{"version", "2.0.0"}}));
    swap_in(place, c.stop_after);
    auto read = read_swap_note(note);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->record, (json{{"version", "2.0.0"}}));
    EXPECT_EQ(swap_outcome(*read, place), c.outcome);
  }
}

TEST(SwapNote, AnOldCopyPutBackReadsAsNotDone) {
  TempDir dir;
  fs::path place = dir / "Thing.bundle";
  write_text(place / "version", "old");
  fs::path note = dir / "swap.json";
  ASSERT_TRUE(write_swap_note(note, place, json{{"version", "2.0.0"}}));
  swap_in(place, 1);
  fs::rename(place.string() + ".old", place);  // what a sweep does with a swap cut in two
  EXPECT_EQ(swap_outcome(*read_swap_note(note), place), SwapOutcome::NotDone);
}

TEST(SwapNote, ALinkAtThePlaceIsKnownAsItself) {
  TempDir dir;
  write_text(dir / "build" / "version", "user's own");
  fs::path place = dir / "Thing.bundle";
  fs::create_directory_symlink(dir / "build", place);
  fs::path note = dir / "swap.json";
  ASSERT_TRUE(write_swap_note(note, place, json::object()));
  // Another link to the same folder, made beside it and moved over it, is another entry: the link
  // was replaced.
  fs::create_directory_symlink(dir / "build", dir / "incoming");
  fs::rename(dir / "incoming", place);
  EXPECT_EQ(swap_outcome(*read_swap_note(note), place), SwapOutcome::Done);
}

TEST(SwapNote, WhatIsNotANoteReadsAsNone) {
  TempDir dir;
  fs::path note = dir / "swap.json";
  EXPECT_FALSE(read_swap_note(note));
  for (const char* text :
       {"", "{", "[]", R"({"schema":1,"replaces":null})", R"({"schema":2,"replaces":null,"record":{}})",
        R"({"schema":1,"replaces":{"device":1},"record":{}})",
        R"({"schema":1,"replaces":{"device":-1,"inode":2},"record":{}})"}) {
    SCOPED_TRACE(text);
    write_text(note, text);
    EXPECT_FALSE(read_swap_note(note));
  }
  write_text(note, R"({"schema":1,"replaces":{"device":1,"inode":2},"record":{"v":"1"}})");
  auto read = read_swap_note(note);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->replaces, (EntryIdentity{1, 2}));
}

TEST(SwapNote, ANoteBeginsAsTheSweepsKnowIt) {
  TempDir dir;
  fs::path note = dir / "swap.json";
  ASSERT_TRUE(write_swap_note(note, dir / "nothing", json{{"a", 1}, {"version", "2"}}));
  EXPECT_EQ(testing::read_text(note).rfind(kSwapNoteStart, 0), 0u);
}

TEST(SwapNote, RemovedNoteIsGoneAndRemovingNothingIsFine) {
  TempDir dir;
  fs::path note = dir / "swap.json";
  ASSERT_TRUE(write_swap_note(note, dir / "nothing", json::object()));
  ASSERT_TRUE(read_swap_note(note));
  EXPECT_TRUE(remove_swap_note(note));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(remove_swap_note(note));
}

// A note that cannot be written whole leaves none, and the old one whole: the caller learns it
// before its swap begins.
TEST(SwapNote, ANoteThatCannotBeWrittenFailsAndLeavesTheOldOne) {
  TempDir dir;
  fs::path note = dir / "swap.json";
  ASSERT_TRUE(write_swap_note(note, dir / "nothing", json{{"version", "1.0.0"}}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_swap_note(note, dir / "nothing", json{{"version", std::string(64, '2')}});
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write counted as done";
  auto read = read_swap_note(note);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->record, (json{{"version", "1.0.0"}}));
  EXPECT_EQ(testing::tree_of(dir.path()).size(), 1u) << "a temporary file was left";
}

}  // namespace
}  // namespace quorvel
