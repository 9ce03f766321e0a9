// The Ombrine check: can the installed plug-in's solver script run on this computer, and if not,
// what should the user do? It finds the solver inside the installed bundle, picks a Python, asks
// the solver "--hello" under a time limit and classifies what came back. It changes nothing on
// disk, sends no step events and takes no lock. Called by the app's Ombrine commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/result.h"

namespace quorvel {

struct CheckResult {
  std::string state;    // "ready", "needs_setup" or "reinstall"
  std::string summary;  // "Ombrine ready" or "Ombrine needs setup"
  std::optional<std::string> detail;
  std::optional<std::string> python;  // label of the interpreter used
  bool runtime = false;               // the interpreter was the downloaded runtime's
  std::string fix;                    // "none", "runtime" or "reinstall"
  std::optional<std::string> note;    // the solver's own remark when ready
  bool operator==(const CheckResult&) const = default;
};

struct PythonChoice {
  std::filesystem::path path;
  std::vector<std::string> extra_args;
  std::string label;
  bool uses_runtime = false;
  bool operator==(const PythonChoice&) const = default;
};

inline constexpr std::chrono::seconds kSolverTimeLimit{120};

// Never fails: every problem becomes a result the page can draw. `limit` bounds the solver's run.
CheckResult run_ombrine_check(const Paths& paths, std::chrono::seconds limit = kSolverTimeLimit);

// A not-ready result: state "reinstall" when `fix` is "reinstall", else "needs_setup".
CheckResult fix_hint(std::string detail, std::optional<std::string> label, std::string fix);

// One line for the user out of what Python printed: the last line that names an error, else the
// last plain line; traceback furniture is passed over. At most 240 characters and "…".
std::optional<std::string> summarize_python_error(std::string_view text);

// Compact JSON, keys in the order state, summary, detail, python, runtime, fix, note.
std::string serialize_check_result(const CheckResult& result);

// The folders searched for the bundle: the system OFX folder, then each OFX_PLUGIN_PATH piece not
// already listed.
std::vector<std::filesystem::path> ombrine_plugin_folders(const Paths& paths);

// The solver script of the Pro bundle in any folder, else of the plain bundle.
std::optional<std::filesystem::path> find_solver_script(
    const std::vector<std::filesystem::path>& folders);

// Whether everything a check made now rests on is still as it is now: the solver script in every
// place it is looked for, every interpreter the check could choose, and runtime.json (which names
// the runtime's). Asked later, it tells whether the check's answer still speaks of this computer
// as it is; quick (a few lstat calls) and lock-free.
std::function<bool()> ombrine_check_inputs_unchanged(const Paths& paths);

// The first interpreter that qualifies: QV_PYTHON, QUORVEL_PYTHON, the runtime's, Homebrew's,
// /usr/local's, then the system's when the command line tools are installed.
std::optional<PythonChoice> choose_python(const Paths& paths);

// What a finished (or failed) solver run means.
CheckResult classify_solver_run(const Result<ProcessOutput>& run, const PythonChoice& python,
                                std::chrono::seconds limit);

}  // namespace quorvel
