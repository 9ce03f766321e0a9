/*
 * Answers whether the installed plug-in's solver can run here, and every problem comes back as a
 * CheckResult rather than a failure. run_ombrine_check finds the solver script in the Pro or the
 * plain bundle across the OFX folder and the OFX_PLUGIN_PATH pieces, chooses a Python in a fixed
 * order and runs the script with "--hello" under a time limit. classify_solver_run then reads the
 * reply. A JSON object with "hello": true decides between ready and not ready; without one, what
 * Python printed is cut down to one line for the user. ombrine_check_inputs_unchanged gathers the
 * same paths the check reads, so that a stored answer can later be tested against the disk.
 */
#include "ombrine/ombrine_check.h"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/text.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// The order matters: find_solver_script tries the Pro bundle in every folder before it tries the
// plain bundle in any folder.
constexpr std::array<std::string_view, 2> kBundleNames = {"QuorvelPro.ofx.bundle",
                                                          "Quorvel.ofx.bundle"};
constexpr const char* kSummaryReady = "Ombrine ready";
constexpr const char* kSummaryNeedsSetup = "Ombrine needs setup";
constexpr const char* kNoSolver =
    "the Ombrine solver files were not found in the installed Quorvel - click Update to "
    "reinstall it";
constexpr const char* kNoPython = "no Python was found for Ombrine";
constexpr const char* kSolverUnavailable = "the solver is unavailable";
constexpr const char* kSilent = "Python stopped without a word";
// When the first line of the solver's error holds this text, state and fix become "reinstall"
// instead of "needs_setup" and "runtime".
constexpr std::string_view kReinstallMarker = "reinstall Quorvel";
// Counted in Unicode scalar values by first_scalars, not in bytes.
constexpr size_t kSummaryLimit = 240;
// Where the check looks for an interpreter, in this order (the runtime's comes after the
// variables); the system's counts only with the command line tools.
constexpr std::array<const char*, 2> kPythonVariables = {"QV_PYTHON", "QUORVEL_PYTHON"};
// Tried after the runtime's interpreter, in this order, and each counts only when it is a regular
// file.
constexpr std::array<const char*, 2> kOtherPythons = {"/opt/homebrew/bin/python3",
                                                      "/usr/local/bin/python3"};
constexpr const char* kSystemPython = "/usr/bin/python3";
constexpr const char* kXcodeSelect = "/usr/bin/xcode-select";

// ombrine_check_inputs_unchanged watches this same path, so the check and the watch stay in step.
fs::path solver_in(const fs::path& folder, std::string_view bundle) {
  return folder / bundle / "Contents" / "Resources" / "tools" / "cp_match_helper.py";
}

// A runtime folder R with recorded version v gives R/v/bin/python3.
fs::path runtime_python(const fs::path& runtime_folder, const std::string& version) {
  return runtime_folder / version / "bin" / "python3";
}

// An unset variable gives none. A variable set to nothing gives an empty string, and every caller
// passes over an empty string.
std::optional<std::string> getenv_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Any error, such as a missing or unreadable path, counts as not a file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links
}

// Paths compared as their pieces: "/a/b/" and "/a//b" are the same folder as "/a/b".
std::vector<std::string> pieces_of(const fs::path& path) {
  std::vector<std::string> pieces;
  bool first = true;
  for (const auto& piece : path) {
    std::string text = piece.native();
    // Empty pieces from a trailing "/" and "." pieces after the first are dropped. So "/a/./b/"
    // gives "/", "a", "b", while "./a" keeps its "." and stays apart from "a".
    if (text.empty() || (text == "." && !first)) continue;
    pieces.push_back(std::move(text));
    first = false;
  }
  return pieces;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// These are lines Python prints around a traceback that never name the cause: the
// chained-traceback headers, and the marker lines made of "~" and "^".
bool is_traceback_furniture(std::string_view line) {
  for (std::string_view header :
       {"Traceback (most recent call last)", "During handling of the above exception",
        "The above exception was the direct cause"}) {
    if (starts_with(line, header)) return true;
  }
  // A line of only spaces, tildes and carets has no other character, so "    ^^^^" counts as
  // furniture.
  return line.find_first_not_of(" ~^") == std::string_view::npos;
}

bool names_an_error(std::string_view line) {
  for (std::string_view mark :
       {"Error", "Exception", "error:", "Fatal", "No module named", "not found", "cannot"}) {
    // This is a case-sensitive substring test: "ValueError: x" and "zsh: command not found" match,
    // but a lowercase "error" with no colon does not.
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// The first `limit` Unicode scalar values of valid UTF-8 text, and whether any were cut.
std::pair<std::string_view, bool> first_scalars(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut always falls at the start of a
    // scalar. With a limit of 2, "héllo" gives "hé" and true.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return {text.substr(0, i), true};
    ++count;
  }
  return {text, false};
}

std::optional<nlohmann::json> solver_reply(const std::string& out) {
  // Only the span from the first '{' to the last '}' is parsed, so text printed around the JSON is
  // ignored. A parse error yields a non-object value, not an exception.
  size_t open = out.find('{');
  size_t close = out.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) {
    return std::nullopt;
  }
  auto reply = nlohmann::json::parse(out.substr(open, close - open + 1), nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  auto hello = reply.find("hello");
  // Only a reply with "hello" set to boolean true counts. Anything else falls through to the error
  // summary.
  if (hello == reply.end() || !hello->is_boolean() || !hello->get<bool>()) return std::nullopt;
  return reply;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

CheckResult result_of_reply(const nlohmann::json& reply, const PythonChoice& python) {
  CheckResult result;
  result.python = python.label;
  result.runtime = python.uses_runtime;
  auto ok = reply.find("ok");
  // "ok" must be boolean true. A missing or non-boolean "ok" is read as not ready.
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    result.state = "ready";
    result.summary = kSummaryReady;
    result.fix = "none";
    auto note = text_member(reply, "look_needs");
    if (note && !note->empty()) result.note = note;
    return result;
  }
  std::string error = text_member(reply, "error").value_or(kSolverUnavailable);
  // Only the error's first line is kept. With no newline, find gives npos and the whole text is
  // kept.
  std::string detail(trim(std::string_view(error).substr(0, error.find('\n'))));
  bool reinstall = detail.find(kReinstallMarker) != std::string::npos;
  result.state = reinstall ? "reinstall" : "needs_setup";
  result.summary = kSummaryNeedsSetup;
  result.fix = reinstall ? "reinstall" : "runtime";
  result.detail = std::move(detail);
  return result;
}

std::optional<PythonChoice> python_from_environment() {
  for (const char* variable : kPythonVariables) {
    auto value = getenv_text(variable);
    // The first variable that names an existing regular file wins. An empty value, or one naming
    // no file, moves on to the next variable.
    if (!value || value->empty() || !is_file(*value)) continue;
    return PythonChoice{*value, {}, *value + " (" + variable + ")", false};
  }
  return std::nullopt;
}

std::optional<PythonChoice> python_of_runtime(const Paths& paths) {
  auto version = installed_runtime_version(paths);
  auto dir = runtime_dir(paths);
  // Both the recorded version and the runtime folder are needed. The interpreter then runs with
  // Python's "-I" isolated mode.
  if (!version || !dir) return std::nullopt;
  fs::path python = runtime_python(*dir, *version);
  if (!is_file(python)) return std::nullopt;
  return PythonChoice{python, {"-I"}, "Quorvel runtime " + *version, true};
}

// The system's python3 is only a stub that offers to install the command line tools until they
// are installed, so it counts only when xcode-select knows where they are.
bool command_line_tools_installed(const Paths& paths) {
  ProcessSpec spec;
  spec.argv = {paths.system(kXcodeSelect).string(), "-p"};
  auto run = run_process(spec);
  // A process that cannot start, exits non-zero or times out all count as tools not installed.
  return run.ok() && run->exit_code == 0 && !run->timed_out;
}

}  // namespace

CheckResult fix_hint(std::string detail, std::optional<std::string> label, std::string fix) {
  CheckResult result;
  result.state = fix == "reinstall" ? "reinstall" : "needs_setup";
  result.summary = kSummaryNeedsSetup;
  result.detail = std::move(detail);
  result.python = std::move(label);
  // This is always false here. classify_solver_run sets it again when a run actually happened.
  result.runtime = false;
  result.fix = std::move(fix);
  return result;
}

std::optional<std::string> summarize_python_error(std::string_view text) {
  std::optional<std::string_view> last, last_marked;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = trim_end(text.substr(0, end));
    // Indented lines are skipped: in a traceback, these are the frame and source lines.
    bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!line.empty() && !indented) {
      line = trim(line);
      if (!is_traceback_furniture(line)) {
        last = line;
        if (names_an_error(line)) last_marked = line;
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // A line that names an error wins over the last plain line. For "Traceback…\n
  // File…\nModuleNotFoundError: No module named 'x'", the last line is chosen. Text with no usable
  // line gives none.
  auto chosen = last_marked ? last_marked : last;
  if (!chosen) return std::nullopt;
  auto [kept, cut] = first_scalars(*chosen, kSummaryLimit);
  return std::string(kept) + (cut ? "\u2026" : "");
}

std::string serialize_check_result(const CheckResult& result) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["state"] = result.state;
  out["summary"] = result.summary;
  out["detail"] = optional_text(result.detail);
  out["python"] = optional_text(result.python);
  out["runtime"] = result.runtime;
  out["fix"] = result.fix;
  out["note"] = optional_text(result.note);
  // Absent optionals are written as null. Invalid UTF-8 is replaced rather than thrown on.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<fs::path> ombrine_plugin_folders(const Paths& paths) {
  std::vector<fs::path> folders = {ofx_plugins_dir(paths)};
  auto extra = getenv_text("OFX_PLUGIN_PATH");
  if (!extra) return folders;
  std::string_view rest = *extra;
  while (true) {
    size_t colon = rest.find(':');
    fs::path piece(std::string(rest.substr(0, colon)));
    bool known = false;
    // The comparison also covers folders added from the variable itself, so "/a/b/:/a//b::/c" adds
    // "/a/b/" once and "/c", and the empty piece is skipped.
    for (const auto& folder : folders) known = known || pieces_of(folder) == pieces_of(piece);
    if (!piece.empty() && !known) folders.push_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<fs::path> find_solver_script(const std::vector<fs::path>& folders) {
  for (auto bundle : kBundleNames) {
    for (const auto& folder : folders) {
      fs::path script = solver_in(folder, bundle);
      if (is_file(script)) return script;
    }
  }
  return std::nullopt;
}

std::optional<PythonChoice> choose_python(const Paths& paths) {
  if (auto chosen = python_from_environment()) return chosen;
  if (auto chosen = python_of_runtime(paths)) return chosen;
  for (const char* candidate : kOtherPythons) {
    fs::path path = paths.system(candidate);
    if (is_file(path)) return PythonChoice{path, {}, candidate, false};
  }
  fs::path system_python = paths.system(kSystemPython);
  if (is_file(system_python) && command_line_tools_installed(paths)) {
    return PythonChoice{system_python, {}, kSystemPython, false};
  }
  return std::nullopt;
}

CheckResult classify_solver_run(const Result<ProcessOutput>& run, const PythonChoice& python,
                                std::chrono::seconds limit) {
  // The checks run in order: a run that never started, then a timeout, then a valid reply, and
  // only then the printed text.
  if (!run.ok()) {
    return fix_hint("Python could not be started (" + run.error().message + ")", python.label,
                    "runtime");
  }
  if (run->timed_out) {
    return fix_hint(
        "the solver did not answer within " + std::to_string(limit.count()) + " seconds",
        python.label, "runtime");
  }
  std::string out = lossy_utf8(run->out);
  if (auto reply = solver_reply(out)) return result_of_reply(*reply, python);

  // Standard error is summarized first. Standard output is used only when standard error gives no
  // line.
  auto detail = summarize_python_error(lossy_utf8(run->err));
  if (!detail) detail = summarize_python_error(out);
  if (!detail) {
    // A run ended by a signal gets the bare sentence. Any other run gets its exit code appended.
    detail = run->signal != 0
                 ? std::string(kSilent)
                 : std::string(kSilent) + " (exit code " + std::to_string(run->exit_code) + ")";
  }
  CheckResult result = fix_hint(*detail, python.label, "runtime");
  // This marks that the runtime's own Python failed. A run that never started or timed out keeps
  // runtime false.
  result.runtime = python.uses_runtime;
  return result;
}

std::function<bool()> ombrine_check_inputs_unchanged(const Paths& paths) {
  // The paths are gathered once, now. entries_unchanged compares them later, so an interpreter or
  // folder that appears afterwards under another path is not among them.
  std::vector<fs::path> inputs;
  for (auto bundle : kBundleNames) {
    for (const auto& folder : ombrine_plugin_folders(paths))
      inputs.push_back(solver_in(folder, bundle));
  }
  for (const char* variable : kPythonVariables) {
    if (auto value = getenv_text(variable); value && !value->empty()) inputs.emplace_back(*value);
  }
  if (auto dir = runtime_dir(paths)) {
    inputs.push_back(*dir / "runtime.json");
    // A swap's note names the runtime in place until runtime.json does (read_runtime_json).
    inputs.push_back(*dir / kRuntimeSwapNoteName);
    // Only the interpreter of the version recorded now is watched. A version change shows up
    // through runtime.json or the swap note.
    if (auto version = installed_runtime_version(paths))
      inputs.push_back(runtime_python(*dir, *version));
  }
  for (const char* candidate : kOtherPythons) inputs.push_back(paths.system(candidate));
  inputs.push_back(paths.system(kSystemPython));
  inputs.push_back(paths.system(kXcodeSelect));
  return entries_unchanged(std::move(inputs));
}

CheckResult run_ombrine_check(const Paths& paths, std::chrono::seconds limit) {
  auto script = find_solver_script(ombrine_plugin_folders(paths));
  // The solver is looked for before any Python, so a missing bundle asks for a reinstall even
  // where no interpreter exists.
  if (!script) return fix_hint(kNoSolver, std::nullopt, "reinstall");
  auto python = choose_python(paths);
  if (!python) return fix_hint(kNoPython, std::nullopt, "runtime");

  ProcessSpec spec;
  spec.argv = {python->path.string()};
  spec.argv.insert(spec.argv.end(), python->extra_args.begin(), python->extra_args.end());
  spec.argv.push_back(script->string());
  spec.argv.push_back("--hello");
  // The script runs from its own folder, with argv set to the interpreter, its extra arguments,
  // the script and "--hello".
  spec.cwd = script->parent_path();
  spec.timeout = limit;
  return classify_solver_run(run_process(spec), *python, limit);
}

}  // namespace quorvel
