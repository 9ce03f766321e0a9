#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ProcessOutput run_ok(const ProcessSpec& spec) {
  auto result = run_process(spec);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? *result : ProcessOutput{};
}

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  return spec;
}

// A process is gone once it no longer exists or is only a zombie waiting for a reaper.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && content.substr(close + 2, 1) == "Z";
}

bool becomes_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, ReturnsBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0},
      {"printf a; printf b >&2; exit 3", "a", "b", 3},
      {"read line || echo stdin-empty", "stdin-empty\n", "", 0},
  };
  for (const auto& c : cases) {
    auto output = run_ok(shell(c.script));
    EXPECT_EQ(output.out, c.out) << c.script;
    EXPECT_EQ(output.err, c.err) << c.script;
    EXPECT_EQ(output.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(output.succeeded(), c.exit_code == 0) << c.script;
    EXPECT_FALSE(output.timed_out) << c.script;
  }
}

TEST(RunProcess, AMissingProgramIsASpawnError) {
  ProcessSpec spec;
  spec.argv = {"quorvel-no-such-program-anywhere"};
  auto result = run_process(spec);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "spawn");
  EXPECT_FALSE(result.error().message.empty());
}

TEST(RunProcess, AppliesTheWorkingFolderAndTheEnvironment) {
  TempDir dir;
  setenv("QUORVEL_TEST_KEPT", "kept", 1);
  setenv("QUORVEL_TEST_DROPPED", "present", 1);
  setenv("QUORVEL_TEST_REPLACED", "old", 1);
  auto spec = shell(
      "pwd; echo \"$QUORVEL_TEST_KEPT ${QUORVEL_TEST_DROPPED-unset} $QUORVEL_TEST_REPLACED "
      "$QUORVEL_TEST_ADDED\"");
  spec.cwd = dir.path();
  spec.env_set = {{"QUORVEL_TEST_REPLACED", "new"}, {"QUORVEL_TEST_ADDED", "added"}};
  spec.env_unset = {"QUORVEL_TEST_DROPPED"};
  auto output = run_ok(spec);
  EXPECT_EQ(output.out, dir.path().string() + "\nkept unset new added\n");
}

// The limits leave a busy machine time to start the shell and let it print before the kill; a
// limit that did not hold would show as the 30 s of the sleeps.
TEST(RunProcess, TheTimeLimitKillsTheWholeGroupAndKeepsWhatWasRead) {
  auto spec = shell("sleep 30 & echo $!; echo started >&2; wait");
  spec.timeout = 2s;
  auto started = std::chrono::steady_clock::now();
  auto output = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.signal, SIGKILL);
  EXPECT_EQ(output.exit_code, -1);
  EXPECT_FALSE(output.succeeded());
  EXPECT_EQ(output.err, "started\n");
  pid_t grandchild = std::stoi(output.out);
  EXPECT_TRUE(becomes_gone(grandchild)) << grandchild;
}

TEST(RunProcess, TheTimeLimitHoldsForAChildThatClosedItsOutput) {
  auto spec = shell("exec >&- 2>&-; sleep 30");
  spec.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto output = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(output.timed_out);
}

TEST(RunProcess, TheTimeLimitHoldsWhenAGrandchildOutsideTheGroupKeepsThePipe) {
  // setsid takes the grandchild out of the group the limit kills, and it keeps our stdout open.
  auto spec = shell("setsid sleep 30 & echo $!; exec sleep 30");
  spec.timeout = 2s;
  auto started = std::chrono::steady_clock::now();
  auto output = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(output.timed_out);
  pid_t grandchild = std::stoi(output.out);
  EXPECT_FALSE(process_gone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, AChildThatEndsIsAnsweredAfterTheGraceThoughItsPipesStayOpen) {
  struct Case {
    const char* name;
    std::string script;  // leaves a process holding its output; that process's id goes to $HOLDER
    int exit_code;
    std::string out_tail, err;
    size_t out_size;
    bool holder_in_group;
  };
  const Case cases[] = {
      {"a background job keeps the pipes", "sleep 30 & echo $! > \"$HOLDER\"; echo err >&2; exit 3",
       3, "", "err\n", 0, true},
      {"the last megabyte before the end",
       "sleep 30 & echo $! > \"$HOLDER\"; head -c 1048576 /dev/zero; echo end; echo err >&2", 0,
       "end\n", "err\n", 1048576 + 4, true},
      // A session of its own is no longer our group: it is left alone, and we answer anyway.
      {"a daemon in its own session",
       "setsid sh -c 'echo $$ > \"$HOLDER\"; exec sleep 30' & "
       "while [ ! -s \"$HOLDER\" ]; do sleep 0.01; done; echo err >&2; exit 3",
       3, "", "err\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spec = shell(c.script);
    spec.env_set = {{"HOLDER", (dir / "holder").string()}};
    // Without the grace the run would last until the holder or the limit ends, 30 s: far past
    // the bound below, and marked as timed out.
    spec.timeout = 30s;
    spec.exit_grace = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto output = run_ok(spec);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.exit_code, c.exit_code);
    EXPECT_EQ(output.signal, 0);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(output.out.size(), c.out_size);
    EXPECT_TRUE(output.out.size() >= c.out_tail.size() &&
                output.out.substr(output.out.size() - c.out_tail.size()) == c.out_tail);
    EXPECT_FALSE(output.truncated);
    pid_t holder = std::stoi(testing::read_text(dir / "holder"));
    if (c.holder_in_group) {
      EXPECT_TRUE(becomes_gone(holder)) << holder;
    } else {
      EXPECT_FALSE(process_gone(holder)) << holder;
      ::kill(holder, SIGKILL);
    }
  }
}

TEST(RunProcess, AChildKilledBySignalKeepsItsSignalAfterTheGrace) {
  auto spec = shell("sleep 30 & echo bye >&2; kill -TERM $$");
  spec.timeout = 10s;
  spec.exit_grace = 200ms;
  auto output = run_ok(spec);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.signal, SIGTERM);
  EXPECT_EQ(output.exit_code, -1);
  EXPECT_EQ(output.err, "bye\n");
}

TEST(RunProcess, CapsEachStreamAndStillReadsToTheEnd) {
  auto spec = shell("head -c 200000 /dev/zero; head -c 10 /dev/zero >&2; exit 4");
  spec.output_cap = 1000;
  auto output = run_ok(spec);
  EXPECT_EQ(output.out.size(), 1000u);
  EXPECT_EQ(output.err.size(), 10u);
  EXPECT_TRUE(output.truncated);
  EXPECT_EQ(output.exit_code, 4);  // not killed by a full or closed pipe
}

TEST(RunProcess, BigOutputOnBothStreamsDoesNotDeadlock) {
  // Fills stderr first: a reader that waited on stdout alone would hang here.
  auto spec = shell(
      "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; "
      "head -c 3000000 /dev/zero >&2");
  spec.output_cap = 16 << 20;
  spec.timeout = 60s;
  auto output = run_ok(spec);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.out.size(), 3000000u);
  EXPECT_EQ(output.err.size(), 6000000u);
}

TEST(RunProcess, ChildrenFromSeveralThreadsDoNotHoldEachOthersPipes) {
  // Slow children are started from several threads while fast runs go on in another, and each
  // slow child lives until the test lets it go. A slow child that inherited a fast run's pipe
  // would keep that pipe open, and a fast run with an unbounded grace could then not answer
  // before the slow children end. So every fast run must answer while all the slow ones still
  // live: told by order, not by a clock.
  TempDir dir;
  const auto gate = dir / "gate";
  const auto started = dir / "started";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Open for writing (and reading, so that this open does not wait) until the slow children may
  // end: while a writer is there, a reader's open returns at once and its read waits for a line.
  UniqueFd release(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release);
  constexpr int kSlow = 24;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 20ms);  // spread the starts over the fast runs
      auto spec = shell("echo >> \"$STARTED\"; read line < \"$GATE\"");
      spec.env_set = {{"STARTED", started.string()}, {"GATE", gate.string()}};
      (void)run_process(spec);
    });
  }
  auto slow_started = [&] {
    std::string text = testing::read_text(started);
    return std::count(text.begin(), text.end(), '\n');
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool fast_done = false;
  bool give_up = false;
  int fast_runs = 0, fast_failures = 0;
  std::thread fast([&] {
    // Runs on until every slow child has started, and some more.
    for (int after_all = 0; after_all < 20;) {
      if (slow_started() >= kSlow) ++after_all;
      auto spec = shell("echo fast");
      spec.exit_grace = 1h;
      auto output = run_process(spec);
      std::lock_guard lock(mutex);
      if (output.ok() && output->out == "fast\n") {
        ++fast_runs;
      } else {
        ++fast_failures;
      }
      if (give_up) break;
    }
    std::lock_guard lock(mutex);
    fast_done = true;
    changed.notify_all();
  });
  bool answered_while_slow_ran;
  {
    // The limit only ends the test when a fast run is held; unheld, they are done in moments.
    std::unique_lock lock(mutex);
    answered_while_slow_ran = changed.wait_for(lock, 30s, [&] { return fast_done; });
    give_up = true;
  }
  EXPECT_EQ(slow_started(), kSlow);
  const std::string lines(kSlow, '\n');
  EXPECT_EQ(::write(release.get(), lines.data(), lines.size()), kSlow);
  for (auto& t : slow) t.join();
  fast.join();
  EXPECT_TRUE(answered_while_slow_ran) << "a fast run waited for a slow child";
  EXPECT_GE(fast_runs, 20);
  EXPECT_EQ(fast_failures, 0);
}

TEST(RunProcess, AChildWhoseEndIsLostNeverReadsAsAnExit) {
  // With SIGCHLD ignored the kernel reaps children itself and their exit status is gone.
  auto previous = signal(SIGCHLD, SIG_IGN);
  for (std::chrono::milliseconds limit : {0ms, 10000ms}) {
    auto spec = shell("exit 3");
    spec.timeout = limit;
    auto output = run_ok(spec);
    EXPECT_EQ(output.exit_code, -1) << limit.count();
    EXPECT_EQ(output.signal, 0) << limit.count();
    EXPECT_FALSE(output.timed_out) << limit.count();
    EXPECT_FALSE(output.succeeded()) << limit.count();
  }
  signal(SIGCHLD, previous);
}

TEST(SpawnDetached, StartsTheChildWithoutWaiting) {
  // The child waits for a line that is written only once the spawn has answered: a spawn that
  // waited for its child would still be waiting then. Told by order, not by a clock.
  TempDir dir;
  const auto gate = dir / "gate";
  const auto marker = dir / "ran";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  UniqueFd release(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release);
  auto spawned = std::async(std::launch::async, [&] {
    return spawn_detached(
        {"sh", "-c", "read line < \"$0\"; touch \"$1\"", gate.string(), marker.string()});
  });
  // The limit only ends the test when the spawn waits; otherwise it answers in moments.
  const bool answered_first = spawned.wait_for(30s) == std::future_status::ready;
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_EQ(::write(release.get(), "\n", 1), 1);
  EXPECT_TRUE(answered_first) << "the spawn waited for its child";
  EXPECT_TRUE(spawned.get());
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));

  auto missing = spawn_detached({"quorvel-no-such-program-anywhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "spawn");
}

// A variable the program set for itself is its own only while the environment holds what it set:
// once another hand sets or removes it (as a new start of the program with the user's choice
// does), the user's programs get it again, even when the value is the same as ours.
TEST(OwnEnvironmentDefaults, AreOursOnlyWhileTheEnvironmentHoldsWhatWeSet) {
  const std::string key = "QUORVEL_TEST_OWN_DEFAULT";
  auto user_value = [&]() -> std::optional<std::string> {
    for (const auto& entry : user_environment()) {
      if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
    }
    return std::nullopt;
  };
  auto ours = [&] {
    auto names = own_environment_defaults();
    return std::count(names.begin(), names.end(), key);
  };
  // What another hand does to the environment first (set a value, remove it, or leave it), then
  // whether the program makes its choice.
  struct Step {
    const char* name;
    std::optional<const char*> other_hand;  // nullptr: removes it
    bool choose;
    const char* now;  // the environment's value afterwards
    long ours;
    std::optional<std::string> user_sees;
  };
  const Step steps[] = {
      {"not set: the program's own", nullptr, true, "0", 1, std::nullopt},
      {"chosen twice: still its own", std::nullopt, true, "0", 1, std::nullopt},
      {"set to another value by another hand", "1", false, "1", 0, "1"},
      {"removed, chosen again", nullptr, true, "0", 1, std::nullopt},
      {"set to the same value by another hand", "0", false, "0", 0, "0"},
      {"the user's value found at the choice", "", true, "", 0, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.other_hand && *step.other_hand) {
      ::setenv(key.c_str(), *step.other_hand, 1);
    } else if (step.other_hand) {
      ::unsetenv(key.c_str());
    }
    if (step.choose) set_own_environment_default(key, "0");
    ASSERT_NE(std::getenv(key.c_str()), nullptr);
    EXPECT_STREQ(std::getenv(key.c_str()), step.now);
    EXPECT_EQ(ours(), step.ours);
    EXPECT_EQ(user_value(), step.user_sees);
  }
  ::unsetenv(key.c_str());
}

}  // namespace
}  // namespace quorvel
