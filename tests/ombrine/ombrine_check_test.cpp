/*
 * Tests the Ombrine readiness check, which finds the solver script in the OFX plug-in folders,
 * chooses a Python interpreter, runs the script and turns the outcome into a CheckResult. It also
 * tests the helpers behind that check: folder listing, solver and interpreter choice, error
 * summaries, input watching and fix hints. A fixture gives each test a fresh TempDir and Paths,
 * with the interpreter and plug-in path variables cleared. A shell script, set as QV_PYTHON, plays
 * back canned output and records how it was started. Most results are compared as serialized JSON,
 * with the interpreter's label substituted in.
 */
#include "ombrine/ombrine_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "install/ofx_cache.h"
#include "runtime/runtime_dir.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Builds the one bundle layout the tests use for the solver script, so installing it, looking for
// it and changing it all point at the same file.
fs::path solver_in(const fs::path& folder, const std::string& bundle) {
  return folder / bundle / "Contents" / "Resources" / "tools" / "cp_match_helper.py";
}

void write_program(const fs::path& path, const std::string& script) {
  write_text(path, script);
  ::chmod(path.c_str(), 0755);
}

// The place where a test's solver writes its findings, and a stand-in interpreter that plays back
// a case: its standard output and error, a pause, then an exit status or a signal.
struct StandInPython {
  fs::path program;
  std::string label;
};

// Each call overwrites the same files under dir/py and points QV_PYTHON at them again, so one
// program serves every table case. The script records its arguments and working directory, prints
// out to standard output and err to standard error, then optionally sleeps, then signals itself or
// exits. The returned label is how the check should name an interpreter chosen through QV_PYTHON.
StandInPython stand_in_python(const TempDir& dir, const std::string& out, const std::string& err,
                              int exit_code, int signal, double pause_seconds) {
  fs::path base = dir / "py";
  write_text(base / "out", out);
  write_text(base / "err", err);
  // Paths are single-quoted so a space in the temporary directory cannot split them. "$@" writes
  // the script path and flags on one line of the args file.
  std::string script = "#!/bin/sh\necho \"$@\" > '" + (base / "args").string() + "'\npwd > '" +
                       (base / "cwd").string() + "'\ncat '" + (base / "out").string() + "'\ncat '" +
                       (base / "err").string() + "' >&2\n";
  if (pause_seconds > 0) script += "sleep " + std::to_string(pause_seconds) + "\n";
  // kill sends the signal to the shell itself, so when a signal is set the exit line after it is
  // never reached; signal 9 gives the "killed" case.
  if (signal != 0) script += "kill -" + std::to_string(signal) + " $$\n";
  script += "exit " + std::to_string(exit_code) + "\n";
  fs::path program = base / "python3";
  write_program(program, script);
  ::setenv("QV_PYTHON", program.c_str(), 1);
  return {program, program.string() + " (QV_PYTHON)"};
}

// The search resumes after the inserted text, so a replacement that itself contains from is not
// expanded again. For example, "$PY,$PY" becomes "L,L" for the label L.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class OmbrineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables could otherwise let the host's environment choose the interpreter or add
    // plug-in folders.
    for (const char* name : {"QV_PYTHON", "QUORVEL_PYTHON", "OFX_PLUGIN_PATH"}) ::unsetenv(name);
    // Every lookup the check makes goes through these paths, which stay inside the temporary
    // directory.
    paths = dir.paths();
  }
  void install_solver(const std::string& bundle = "QuorvelPro.ofx.bundle") {
    write_text(solver_in(ofx_plugins_dir(paths), bundle), "# the solver\n");
  }

  TempDir dir;
  Paths paths;
};

// The last line is the exception, preceded by frames and caret markers, so a correct summary must
// skip everything above it.
std::string traceback() {
  return "Traceback (most recent call last):\n"
         "  File \"/x/cp_match_helper.py\", line 3, in <module>\n"
         "    import numpy\n"
         "    ^^^^^^^^^^^^\n"
         "ModuleNotFoundError: No module named 'numpy'\n";
}

TEST_F(OmbrineCheck, RunsTable) {
  // At 300 characters this line is longer than the cut, so the expected detail is 240 x's followed
  // by an ellipsis.
  const std::string long_line(300, 'x');
  struct Case {
    const char* name;
    std::string out, err;
    int exit_code, signal;
    double pause;
    std::string json;  // $PY stands for the interpreter's label
  } cases[] = {
      {"ready with the solver's note amid log text",
       "loading models\n{\"hello\": true, \"ok\": true, \"look_needs\": \"flat light\"}\nbye\n", "",
       0, 0, 0,
       R"({"state":"ready","summary":"Ombrine ready","detail":null,"python":"$PY","runtime":false,"fix":"none","note":"flat light"})"},
      {"ready, an empty note is none", R"({"hello":true,"ok":true,"look_needs":""})", "", 0, 0, 0,
       R"({"state":"ready","summary":"Ombrine ready","detail":null,"python":"$PY","runtime":false,"fix":"none","note":null})"},
      {"not ok, the error asks for a reinstall",
       "{\"hello\":true,\"ok\":false,\"error\":\"  broken bundle, reinstall Quorvel \\nmore\"}", "",
       0, 0, 0,
       R"({"state":"reinstall","summary":"Ombrine needs setup","detail":"broken bundle, reinstall Quorvel","python":"$PY","runtime":false,"fix":"reinstall","note":null})"},
      {"not ok without an error text", R"({"hello":true,"ok":"yes","error":5})", "", 3, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"the solver is unavailable","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"hello false falls back to the error output", R"({"hello":false,"ok":true})",
       "warming up\nRuntimeError: no GPU\nlast words\n", 1, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"RuntimeError: no GPU","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"two objects do not parse as one", R"({"hello":true,"ok":true} {"hello":true})", traceback(),
       1, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"ModuleNotFoundError: No module named 'numpy'","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"no marked line: the last plain one", "", "first\n  indented Error\nsecond\n\n", 2, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"second","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"standard output summarised when the error output is silent", "cannot load libs\n", "", 1, 0,
       0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"cannot load libs","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"a long line is cut at 240 characters", "", long_line + "\n", 1, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":")" +
           std::string(240, 'x') +
           "\u2026\",\"python\":\"$PY\",\"runtime\":false,\"fix\":\"runtime\",\"note\":null}"},
      {"silent exit 0", "", "", 0, 0, 0,
       R"j({"state":"needs_setup","summary":"Ombrine needs setup","detail":"Python stopped without a word (exit code 0)","python":"$PY","runtime":false,"fix":"runtime","note":null})j"},
      {"silent exit 9", "", "  \n", 9, 0, 0,
       R"j({"state":"needs_setup","summary":"Ombrine needs setup","detail":"Python stopped without a word (exit code 9)","python":"$PY","runtime":false,"fix":"runtime","note":null})j"},
      {"killed by a signal", "", "", 0, 9, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"Python stopped without a word","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"invalid UTF-8 in the error output is replaced", "", "Fatal \xff here\n", 1, 0, 0,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"Fatal )"
       "\xEF\xBF\xBD"
       R"( here","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
      {"no answer within the limit", "{\"hello\":true,\"ok\":true}", "", 0, 0, 30,
       R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"the solver did not answer within 1 seconds","python":"$PY","runtime":false,"fix":"runtime","note":null})"},
  };
  // A single solver install serves every case, because only the interpreter's behaviour changes
  // between rows.
  install_solver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto python = stand_in_python(dir, c.out, c.err, c.exit_code, c.signal, c.pause);
    // With a one-second limit, the last case's 30-second pause makes the check report the timeout
    // detail instead of the ready answer written before the pause.
    auto result = run_ombrine_check(paths, std::chrono::seconds(1));
    // The label holds the temporary path, which is known only at run time, so it replaces $PY
    // here.
    EXPECT_EQ(serialize_check_result(result), replace_all(c.json, "$PY", python.label));
  }
}

TEST_F(OmbrineCheck, AsksTheSolverHelloFromItsFolder) {
  install_solver();
  stand_in_python(dir, R"({"hello":true,"ok":true})", "", 0, 0, 0);
  auto result = run_ombrine_check(paths);
  EXPECT_EQ(result.state, "ready");
  fs::path script = solver_in(ofx_plugins_dir(paths), "QuorvelPro.ofx.bundle");
  // The trailing newline comes from echo. No -I appears, because an interpreter from QV_PYTHON
  // gets no extra arguments.
  EXPECT_EQ(testing::read_text(dir / "py" / "args"), script.string() + " --hello\n");
  EXPECT_EQ(testing::read_text(dir / "py" / "cwd"), script.parent_path().string() + "\n");
}

// Three failures happen before any solver output: no solver at all leads to reinstall with no
// python, no interpreter leads to the runtime fix, and a file that cannot be run fails at start
// with the OS error text.
TEST_F(OmbrineCheck, FailuresBeforeTheRun) {
  // No plug-in installed at all: reinstall.
  auto missing = run_ombrine_check(paths);
  EXPECT_EQ(
      serialize_check_result(missing),
      R"({"state":"reinstall","summary":"Ombrine needs setup","detail":"the Ombrine solver files were not found in the installed Quorvel - click Update to reinstall it","python":null,"runtime":false,"fix":"reinstall","note":null})");

  // A bundle named Quorvel.ofx.bundle also counts as a solver, which moves the failure on to the
  // interpreter search.
  install_solver("Quorvel.ofx.bundle");
  auto no_python = run_ombrine_check(paths);
  EXPECT_EQ(
      serialize_check_result(no_python),
      R"({"state":"needs_setup","summary":"Ombrine needs setup","detail":"no Python was found for Ombrine","python":null,"runtime":false,"fix":"runtime","note":null})");

  // A file that cannot be executed.
  fs::path python = dir / "not-a-program";
  // Mode 0644 makes starting this file fail with Permission denied. The label is still reported,
  // because the choice was made before the start failed.
  write_text(python, "data");
  ::chmod(python.c_str(), 0644);
  ::setenv("QV_PYTHON", python.c_str(), 1);
  auto unstartable = run_ombrine_check(paths);
  EXPECT_EQ(unstartable.detail, "Python could not be started (Permission denied)");
  EXPECT_EQ(unstartable.python, python.string() + " (QV_PYTHON)");
  EXPECT_EQ(unstartable.fix, "runtime");
}

// The background sleep inherits the output pipes. Waiting for them to close would take 60 seconds,
// so the 10-second bound shows the check answers when the direct child exits, and still reads its
// error line.
TEST_F(OmbrineCheck, SolverThatLeavesAGrandchildOnItsOutputIsAnsweredWhenItEnds) {
  install_solver();
  fs::path program = dir / "py" / "python3";
  // The grandchild keeps the output open long after its parent has gone; the answer is ready.
  write_program(program,
                "#!/bin/sh\n(sleep 60; echo late) &\necho 'RuntimeError: no Metal device' >&2\n"
                "exit 3\n");
  ::setenv("QV_PYTHON", program.c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  auto result = run_ombrine_check(paths, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.detail, "RuntimeError: no Metal device");
  EXPECT_EQ(result.state, "needs_setup");
  EXPECT_EQ(result.fix, "runtime");
}

TEST_F(OmbrineCheck, PluginFoldersAndSolverChoice) {
  // The variable mixes empty entries, trailing slashes, the default folder and a duplicate. The
  // result keeps the default folder first, then extra, each listed once.
  fs::path extra = dir / "extra";
  ::setenv(
      "OFX_PLUGIN_PATH",
      ("::" + ofx_plugins_dir(paths).string() + "/:" + extra.string() + ":" + extra.string() + "//")
          .c_str(),
      1);
  auto folders = ombrine_plugin_folders(paths);
  EXPECT_EQ(folders, (std::vector<fs::path>{ofx_plugins_dir(paths), extra}));

  install_solver("Quorvel.ofx.bundle");
  write_text(solver_in(extra, "QuorvelPro.ofx.bundle"), "#");
  // The QuorvelPro bundle in the later folder wins over the Quorvel bundle in the first folder.
  EXPECT_EQ(find_solver_script(folders), solver_in(extra, "QuorvelPro.ofx.bundle"));
  // A folder named like the script is no script.
  fs::create_directories(solver_in(dir / "third", "QuorvelPro.ofx.bundle"));
  // A directory at the script's path is ignored, so the search falls back to the Quorvel bundle.
  EXPECT_EQ(find_solver_script({dir / "third", ofx_plugins_dir(paths)}),
            solver_in(ofx_plugins_dir(paths), "Quorvel.ofx.bundle"));
}

TEST_F(OmbrineCheck, InterpreterCandidates) {
  fs::path env_python = dir / "env-python";
  write_text(env_python, "");
  // runtime.json names the version, and that version's bin/python3 is the runtime's interpreter.
  fs::path runtime = *paths.app_support() / "Quorvel" / "runtime";
  auto runtime_python = runtime / "1.2.0" / "bin" / "python3";
  auto install_runtime = [&] {
    write_text(runtime / "runtime.json", R"({"version":"1.2.0"})");
    write_text(runtime_python, "");
  };
  auto system = [&](const char* path) { return paths.system(path); };
  // The fake xcode-select prints a developer folder and exits with status. A status of 1 is what
  // makes the check refuse the system python.
  auto xcode_select = [&](int status) {
    write_program(system("/usr/bin/xcode-select"),
                  "#!/bin/sh\necho /Library/Developer\nexit " + std::to_string(status) + "\n");
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<PythonChoice> chosen;
  } cases[] = {
      {"nothing qualifies", [] {}, std::nullopt},
      {"the system python without the command line tools",
       [&] {
         write_text(system("/usr/bin/python3"), "");
         xcode_select(1);
       },
       std::nullopt},
      {"the system python with them", [&] { xcode_select(0); },
       PythonChoice{system("/usr/bin/python3"), {}, "/usr/bin/python3", false}},
      {"/usr/local before the system's", [&] { write_text(system("/usr/local/bin/python3"), ""); },
       PythonChoice{system("/usr/local/bin/python3"), {}, "/usr/local/bin/python3", false}},
      {"Homebrew's before /usr/local", [&] { write_text(system("/opt/homebrew/bin/python3"), ""); },
       PythonChoice{system("/opt/homebrew/bin/python3"), {}, "/opt/homebrew/bin/python3", false}},
      {"the runtime's before Homebrew's", install_runtime,
       PythonChoice{runtime_python, {"-I"}, "Quorvel runtime 1.2.0", true}},
      {"an empty or missing QV_PYTHON is passed over",
       [&] {
         ::setenv("QV_PYTHON", "", 1);
         ::setenv("QUORVEL_PYTHON", (dir / "missing").c_str(), 1);
       },
       PythonChoice{runtime_python, {"-I"}, "Quorvel runtime 1.2.0", true}},
      {"QUORVEL_PYTHON", [&] { ::setenv("QUORVEL_PYTHON", env_python.c_str(), 1); },
       PythonChoice{env_python, {}, env_python.string() + " (QUORVEL_PYTHON)", false}},
      {"QV_PYTHON first", [&] { ::setenv("QV_PYTHON", env_python.c_str(), 1); },
       PythonChoice{env_python, {}, env_python.string() + " (QV_PYTHON)", false}},
  };
  // Each case's arrange adds to what earlier cases left behind, so every expected choice shows a
  // higher-priority source beating all those set up before it. The order from last to first is the
  // system python, /usr/local, Homebrew, the runtime (started with -I and flagged), QUORVEL_PYTHON
  // and QV_PYTHON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(choose_python(paths), c.chosen);
  }
}

// An answer is made from the solver, the interpreters the check could choose and runtime.json: a
// change to any of them, behind the program's back, means the answer no longer speaks of this
// computer; anything else leaves it standing.
TEST_F(OmbrineCheck, TheInputsOfACheckAreWatchedForChange) {
  const fs::path extra = dir / "extra";
  struct Case {
    const char* name;
    std::function<void(const Paths&)> change;
    bool still;
  };
  // This is the same folder as app support/Quorvel/runtime, where runtime.json and the versioned
  // interpreter live.
  const fs::path runtime = *runtime_dir(paths);
  // Files beside the bundle leave the answer standing. Adding or changing a candidate interpreter
  // does not, even one below QV_PYTHON in priority, such as Homebrew's.
  const Case cases[] = {
      {"nothing", [](const Paths&) {}, true},
      {"a log file written beside the bundle",
       [](const Paths& p) { write_text(ofx_plugins_dir(p) / "notes.txt", "x"); }, true},
      {"the bundle removed",
       [](const Paths& p) { fs::remove_all(ofx_plugins_dir(p) / "QuorvelPro.ofx.bundle"); }, false},
      {"the solver rewritten",
       [](const Paths& p) {
         write_text(solver_in(ofx_plugins_dir(p), "QuorvelPro.ofx.bundle"), "# another\n");
       },
       false},
      {"a bundle placed in an extra folder",
       [&](const Paths&) { write_text(solver_in(extra, "QuorvelPro.ofx.bundle"), "#"); }, false},
      {"the runtime's python deleted",
       [&](const Paths&) { fs::remove(runtime / "1.2.0" / "bin" / "python3"); }, false},
      {"runtime.json rewritten",
       [&](const Paths&) { write_text(runtime / "runtime.json", R"({"version":"1.2.0"} )"); },
       false},
      {"the interpreter of QV_PYTHON replaced",
       [&](const Paths&) {
         // The new file's content matches the old one, so the change the watch must catch is the
         // file being replaced.
         fs::remove(dir / "own-python");
         write_program(dir / "own-python", "#!/bin/sh\n");
       },
       false},
      {"a Homebrew python installed",
       [](const Paths& p) { write_program(p.system("/opt/homebrew/bin/python3"), "#!/bin/sh\n"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the same baseline: the solver in the default folder, runtime
    // 1.2.0, own-python through QV_PYTHON, extra as the plug-in path, and no Homebrew.
    fs::remove_all(ofx_plugins_dir(paths));
    fs::remove_all(paths.system("/opt"));
    fs::remove_all(runtime);
    fs::remove_all(extra);
    install_solver();
    write_text(runtime / "runtime.json", R"({"version":"1.2.0"})");
    write_program(runtime / "1.2.0" / "bin" / "python3", "#!/bin/sh\n");
    write_program(dir / "own-python", "#!/bin/sh\n");
    ::setenv("QV_PYTHON", (dir / "own-python").c_str(), 1);
    ::setenv("OFX_PLUGIN_PATH", extra.c_str(), 1);
    // The call returns a function that keeps a snapshot of the inputs and later compares the
    // current state against it.
    auto unchanged = ombrine_check_inputs_unchanged(paths);
    // Checking straight after the snapshot shows that the baseline by itself is not reported as a
    // change.
    EXPECT_TRUE(unchanged());
    c.change(paths);
    EXPECT_EQ(unchanged(), c.still);
  }
}

// Empty or indented-only text gives no summary. Otherwise the first "Name: message" line is
// chosen, then the last plain line, trimmed. A "x: cannot open" line does not count as marked, and
// lines of ~ and ^ are skipped.
TEST(SummarizePythonError, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> summary;
  } cases[] = {
      {"", std::nullopt},
      {"\n   \n\t indented only\n", std::nullopt},
      {traceback(), "ModuleNotFoundError: No module named 'numpy'"},
      {"ValueError: first\nDuring handling of the above exception, another\nplain tail\n",
       "ValueError: first"},
      {"  ~~~^^^\n~~^^ \nlast plain   \r\n", "last plain"},
      {"x: cannot open\nfile not found\n", "file not found"},
      {"\u00e9" + std::string(240, 'y'), "\u00e9" + std::string(239, 'y') + "\u2026"},
      {std::string(240, 'z'), std::string(240, 'z')},
  };
  // The cut counts characters, not bytes. An é followed by 240 y's is 241 characters, so it keeps
  // é plus 239 y's and adds an ellipsis, while exactly 240 stays whole.
  for (const auto& c : cases) EXPECT_EQ(summarize_python_error(c.text), c.summary) << c.text;
}

// The reinstall fix sets state "reinstall", and the runtime fix gives "needs_setup". Summary,
// runtime false and the empty note are the same for both.
TEST(FixHint, StateFollowsTheFix) {
  EXPECT_EQ(fix_hint("d", "py", "reinstall"),
            (CheckResult{"reinstall", "Ombrine needs setup", "d", "py", false, "reinstall", {}}));
  EXPECT_EQ(fix_hint("d", std::nullopt, "runtime").state, "needs_setup");
}

}  // namespace
}  // namespace quorvel
