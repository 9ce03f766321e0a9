#include "runtime/app_store_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "build_settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/quoting.h"
#include "platform/text.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_store.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunningMessage =
    "Setting up Ombrine for the App Store version of DaVinci Resolve…";
constexpr const char* kDoneMessage =
    "Ombrine is set up for the App Store version of DaVinci Resolve.";
constexpr const char* kPrompt =
    "Quorvel needs your password once to set up Ombrine for the App Store version of DaVinci "
    "Resolve.";

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links
}

// Stages a complete copy next to S and only then replaces S, so a script that stops halfway
// never leaves S half-copied.
std::string copy_script(const fs::path& user_runtime, const std::string& version,
                        const fs::path& system_copy) {
  fs::path parent = system_copy.parent_path();
  fs::path staging = system_copy;
  staging += ".incoming";
  return shell_all({
      shell_command("mkdir -p", {parent}),
      shell_command("rm -rf", {staging}),
      shell_command("mkdir -p", {staging}),
      shell_command("ditto", {user_runtime / version, staging / version}),
      shell_command("cp", {user_runtime / "runtime.json", staging / "runtime.json"}),
      shell_command("rm -rf", {system_copy}),
      shell_command("mv", {staging, system_copy}),
      shell_command("chmod -R go-w", {system_copy}),
  });
}

// The folder may be written without a prompt: it exists, has a write bit, and a probe file can be
// created in it (the probe is removed again either way).
bool writable_without_prompt(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  if ((info.st_mode & 0222) == 0) return false;
  fs::path probe = folder / (".qvpm-probe-" + std::to_string(::getpid()));
  bool written = write_file(probe, "").ok();
  ::unlink(probe.c_str());
  return written;
}

std::string user_name() {
  const char* user = std::getenv("USER");
  if (!user || !is_valid_utf8(user)) return "nobody";
  return user;
}

bool ran_cleanly(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  auto ran = run_process(spec);
  return ran && ran->exit_code == 0;
}

}  // namespace

fs::path app_store_receipt_dir(const Paths& paths) {
  return paths.system("/Applications/DaVinci Resolve.app/Contents/_MASReceipt");
}

fs::path system_runtime_dir(const Paths& paths) {
  return paths.system("/Library/Application Support/Quorvel/runtime");
}

bool system_runtime_is_current(const Paths& paths, const std::string& version,
                               const std::optional<std::string>& models) {
  fs::path system_copy = system_runtime_dir(paths);
  auto text = read_small_file(system_copy / "runtime.json");
  if (!text) return false;
  auto record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) return false;
  auto named = record.find("version");
  if (named == record.end() || !named->is_string() || *named != version) return false;
  auto models_named = record.find("models_version");
  bool has_models = models_named != record.end() && models_named->is_string();
  if (models ? !has_models || *models_named != *models : has_models) return false;
  std::error_code ec;
  return fs::is_regular_file(system_copy / version / "bin" / "python3", ec);
}

void setup_app_store_runtime(const Services& services, const StepReporter& reporter) {
  const Paths& paths = services.paths;
  if (!is_folder(app_store_receipt_dir(paths))) return;
  // The copy reads the installed runtime, which another process's install may be replacing at
  // this moment. That install ends with a copy of its own, so there is nothing to do here then.
  // A start-up's tidy is waited for.
  auto store_lock = lock_runtime_store(paths, services.sleep);
  if (!store_lock) return;
  auto version = installed_runtime_version(paths);
  if (!version) return;
  auto models = installed_models_version(paths);
  if (system_runtime_is_current(paths, *version, models)) return;
  auto user_runtime = runtime_dir(paths);
  if (!user_runtime) return;

  reporter("running", kRunningMessage);
  fs::path system_copy = system_runtime_dir(paths);
  std::string script = copy_script(*user_runtime, *version, system_copy);
  bool ran = false;
  if (writable_without_prompt(system_copy.parent_path())) {
    ran = ran_cleanly({"/bin/sh", "-c", script});
  } else {
    script = shell_all({script, shell_command("chown -R", {user_name(), system_copy})});
    std::string apple_script = "do shell script \"" + applescript_escape(script) +
                               "\" with administrator privileges with prompt \"" + kPrompt + "\"";
    ran = ran_cleanly({"osascript", "-e", apple_script});
  }
  if (ran && system_runtime_is_current(paths, *version, models)) {
    reporter("ok", kDoneMessage);
  } else {
    reporter("error", std::string("Could not set up Ombrine for the App Store version of DaVinci "
                                  "Resolve. Ombrine works in DaVinci Resolve from ") +
                          build::kResolveMakerSite + ".");
  }
}

}  // namespace quorvel
