#include "runtime/runtime_install.h"

#include <cstdlib>
#include <system_error>
#include <variant>

#include "platform/labels.h"
#include "platform/process.h"
#include "platform/text.h"
#include "runtime/app_store_copy.h"
#include "runtime/download.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_store.h"
#include "runtime/unpack.h"

extern char** environ;

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStepName = "runtime";
constexpr const char* kStartMessage = "Getting the Quorvel runtime for Ombrine…";
constexpr const char* kRefreshMessage = "Refreshing the Quorvel runtime download link…";
constexpr const char* kUnpackMessage = "Unpacking the Quorvel runtime…";
constexpr const char* kCheckMessage = "Checking the Quorvel runtime…";
constexpr const char* kNoHome = "could not find this user's application data folder";
// The folders inside an incoming folder that an archive is unpacked into.
constexpr const char* kRuntimeTreeName = "runtime";
constexpr const char* kModelsTreeName = "models";
constexpr const char* kKeptRefusing =
    "the download server kept refusing the download link - try again later";
// When the backend could not be asked and no runtime is on disk, Ombrine has nothing to run on and
// a retry may help, so the run ends as a failure the page can explain rather than quietly. A
// backend that answered that no runtime is published is no failure: a retry cannot help.
constexpr const char* kNoRelease = "the runtime release could not be fetched from the server";

Error local_cause(std::string cause) { return Error{"local", std::move(cause)}; }

// The cause when a file of the store could not be written.
std::string write_cause(const fs::path& file, const Error& error) {
  return "could not write " + lossy_utf8(file.native()) + " (" + error.message + ")";
}

// The cause when runtime.json could not be written.
std::string record_cause(const fs::path& base, const Error& error) {
  return write_cause(base / "runtime.json", error);
}

uint64_t part_count(const DownloadInfo& info) { return info.parts.empty() ? 1 : info.parts.size(); }

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The folder that holds an archive the download made; the install removes it when done.
fs::path download_folder(const fs::path& archive) { return archive.parent_path(); }

// A fresh incoming folder for `name` in `parent`, holding the empty folder `tree` that the archive
// is unpacked into; answers the incoming folder. The mark stays beside the tree, never among the
// archive's files, so the folder is known as ours from its making to its removal.
Result<fs::path> make_incoming(const fs::path& base, const fs::path& parent,
                               const std::string& name, const char* tree) {
  auto incoming = claim_work_folder(base, parent, name, kIncomingMarkName, ExistingWork::Replace);
  if (!incoming) return incoming.error();
  if (auto made = create_dirs(*incoming / tree); !made) {
    (void)remove_store_entry(base, *incoming);
    return made.error();
  }
  return incoming;
}

// Every variable whose name, in ASCII upper case, begins with "PYTHON": any of them can point the
// runtime's interpreter at code other than its own.
std::vector<std::string> python_variables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (name.size() >= 6 && ascii_lowercase(name.substr(0, 6)) == "python") names.push_back(name);
  }
  return names;
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Test-runs the unpacked runtime: its own interpreter, isolated (-I), in its own folder, with an
// empty input and none of our PYTHON* variables.
Result<void> self_check(const fs::path& runtime, std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.argv = {(runtime / "bin" / "python3").string(), "-I",
               (runtime / "qv_runtime_check.py").string()};
  spec.cwd = runtime;
  spec.env_unset = python_variables();
  spec.timeout = limit;
  auto ran = run_process(spec);
  if (!ran) return local_cause("the runtime could not start (" + ran.error().message + ")");
  if (ran->timed_out) return local_cause("the runtime self-check did not finish in 2 minutes");
  if (ran->exit_code != 0) {
    return local_cause("the runtime self-check failed: " + trimmed(lossy_utf8(ran->out)));
  }
  return success();
}

// How one pass over the download addresses ended.
struct Outcome {
  enum class Kind { Installed, Refused, Failed };
  Kind kind;
  std::string text;  // Installed: the runtime version; Failed: the cause

  static Outcome installed(std::string version) { return {Kind::Installed, std::move(version)}; }
  static Outcome refused() { return {Kind::Refused, {}}; }
  static Outcome failed(std::string cause) { return {Kind::Failed, std::move(cause)}; }
};

class InstallRun {
 public:
  InstallRun(Services& services, const StepReporter& reporter, const RuntimeInstallOptions& options)
      : services_(services), reporter_(reporter), options_(options) {}

  void run(bool force);

 private:
  struct Decision {
    bool runtime = false;
    bool models = false;
  };
  // What must be installed for the offers, as the store stands now; the slot's next message is
  // then about the store as it stands now.
  Decision decide(bool force, const std::optional<std::string>& runtime_offer,
                  const std::optional<std::string>& models_offer);
  Outcome fetch_and_install(const std::string& runtime_offer,
                            const std::optional<std::string>& models_offer, bool need_runtime,
                            bool need_models);
  Outcome models_only(const DownloadInfo& models);
  Outcome runtime_path(const DownloadInfo& runtime, const std::optional<DownloadInfo>& models);
  // The archive, or how the run ends.
  std::variant<fs::path, Outcome> download(DownloadJob job);
  // Moves and never replaces.
  Result<void> move(const fs::path& from, const fs::path& to) const;
  // Moves `installed` aside under `name` (or the next free name); the error's message is the
  // cause of the failure: `in_use` when something in it is busy (what DaVinci Resolve may be
  // holding), else that `what` could not be moved, in the system's words.
  Result<fs::path> set_aside(const fs::path& installed, const std::string& name,
                             std::string_view in_use, std::string_view what) const;
  // Undoes a swap whose record could not be written: the new copy at `installed` goes back to
  // `came_from` (inside its incoming folder) and the copy set aside, if any, back to `installed`.
  // Answers `cause`, with what could not be undone added.
  std::string undo_swap(const fs::path& installed, const fs::path& came_from,
                        const std::optional<fs::path>& aside, std::string cause) const;
  // Notes the swap that is to make `record` true, before anything moves; the error's message is
  // the cause of the failure.
  Result<void> note_swap(const fs::path& base, RuntimeSwap::Of of, const nlohmann::json& record,
                         const fs::path& incoming) const;
  // After a swap that failed: its note goes when the place holds again what it replaced; else it
  // stays, so that the readers and the next start go by what is in place.
  void let_go_of_note(const fs::path& base) const;
  // The models installed now, when this run brings none: copied into the new runtime `tree` and
  // checked there. None when no models are installed; the error's message is the cause.
  Result<std::optional<ModelsRecord>> carry_installed_models(const fs::path& base,
                                                             const fs::path& tree,
                                                             const std::string& version) const;
  void reached(std::string_view point) const {
    if (options_.reached) options_.reached(point);
  }
  void finish(const Outcome& outcome);

  Services& services_;
  const StepReporter& reporter_;
  const RuntimeInstallOptions& options_;
  // Whether the store is still as the last decision found it (and, after a refusal, still held by
  // the other): how long the run's message stands.
  std::function<bool()> store_unchanged_;
};

InstallRun::Decision InstallRun::decide(bool force, const std::optional<std::string>& runtime_offer,
                                        const std::optional<std::string>& models_offer) {
  store_unchanged_ = runtime_json_unchanged(services_.paths);
  Decision need;
  need.runtime = force || runtime_needs_install(services_.paths, runtime_offer);
  need.models = models_offer.has_value();
  if (!force && !need.runtime && models_offer) {
    need.models = models_need_install(services_.paths, models_offer);
  }
  return need;
}

void InstallRun::run(bool force) {
  // What a killed run left set aside goes back first, so that even a run that cannot reach the
  // backend finds the runtime that runtime.json names.
  tidy_runtime_store(services_.paths);
  auto [runtime_offer, failure] = ask_runtime_offer(services_);
  if (!runtime_offer) {
    store_unchanged_ = runtime_json_unchanged(services_.paths);
    if (failure && !installed_runtime_version(services_.paths)) {
      finish(Outcome::failed(kNoRelease));
    }
    return;
  }
  auto models_offer = check_models_update(services_);
  Decision need = decide(force, runtime_offer, models_offer);
  if (!need.runtime && !need.models) {
    store_runtime_message(services_, std::nullopt);
    return;
  }
  reached("decided");
  // Held to the end of the run, its sweep included: another process's install would otherwise
  // work in the same folders and sweep away what this one is still using.
  auto store_lock = lock_runtime_store(services_.paths, services_.sleep);
  if (!store_lock && store_lock.error().code == kLockHeld) {
    // Refused because another holds the store: that stands only as long as the other holds it.
    store_unchanged_ = [unchanged = store_unchanged_, paths = services_.paths] {
      return runtime_store_locked(paths) && unchanged();
    };
  }
  if (!store_lock) return finish(Outcome::failed(store_lock.error().message));
  // Another process may have installed, or been killed midway, since the decision: decided again
  // on the store as this run holds it.
  recover_runtime_store(services_.paths);
  need = decide(force, runtime_offer, models_offer);
  if (!need.runtime && !need.models) {
    store_runtime_message(services_, std::nullopt);
    return;
  }
  reporter_("running", kStartMessage);
  bool refreshed = false;
  for (;;) {
    Outcome outcome = fetch_and_install(*runtime_offer, models_offer, need.runtime, need.models);
    if (outcome.kind != Outcome::Kind::Refused) return finish(outcome);
    if (refreshed) return finish(Outcome::failed(kKeptRefusing));
    refreshed = true;
    // The parts already fetched stay on disk and are reused with the new addresses.
    reporter_("running", kRefreshMessage);
  }
}

Outcome InstallRun::fetch_and_install(const std::string& runtime_offer,
                                      const std::optional<std::string>& models_offer,
                                      bool need_runtime, bool need_models) {
  std::optional<DownloadInfo> runtime;
  if (need_runtime) {
    auto info = get_download(services_.http, kRuntimeProduct, runtime_offer);
    if (!info) return Outcome::failed(info.error().message);
    runtime = std::move(*info);
  }
  std::optional<DownloadInfo> models;
  if (need_models && models_offer) {
    auto info = get_download(services_.http, kModelsProduct, *models_offer);
    if (info) {
      models = std::move(*info);
    } else if (!runtime) {
      return Outcome::failed(info.error().message);
    }
    // With a runtime to install, the models simply wait for the next run.
  }
  if (runtime) return runtime_path(*runtime, models);
  if (!models) return Outcome::failed(kNoRelease);
  return models_only(*models);
}

std::variant<fs::path, Outcome> InstallRun::download(DownloadJob job) {
  job.reporter = reporter_;
  auto done = download_runtime_parts(services_, job, options_.download_limits);
  if (done) return done.archive();
  if (done.failure().is_refused()) return Outcome::refused();
  return Outcome::failed(done.failure().message);
}

Result<void> InstallRun::move(const fs::path& from, const fs::path& to) const {
  if (options_.rename) return options_.rename(from, to);
  return rename_no_replace_with_retry(from, to, services_.sleep, options_.rename_policy);
}

Result<fs::path> InstallRun::set_aside(const fs::path& installed, const std::string& name,
                                       std::string_view in_use, std::string_view what) const {
  auto aside = move_aside(
      installed, name, [this](const fs::path& from, const fs::path& to) { return move(from, to); });
  if (aside || aside.error().code == kNameTaken) return aside;
  // Only a busy entry can be DaVinci Resolve holding files; anything else (a folder that may not be
  // written, a read-only disk) quitting it would not mend, so the system's own words stand.
  if (aside.error().code == kEntryBusy) {
    return Error{"io", std::string(in_use) + " - quit DaVinci Resolve and try again (" +
                           aside.error().message + ")"};
  }
  return Error{"io",
               "could not move " + std::string(what) + " aside (" + aside.error().message + ")"};
}

std::string InstallRun::undo_swap(const fs::path& installed, const fs::path& came_from,
                                  const std::optional<fs::path>& aside, std::string cause) const {
  if (auto moved = move(installed, came_from); !moved) {
    return cause + ", and the new copy could not be taken out again (" + moved.error().message +
           ")";
  }
  if (!aside) return cause;
  if (auto moved = move(*aside, installed); !moved) {
    return cause + ", and the previous copy could not be put back (" + moved.error().message + ")";
  }
  return cause;
}

Result<void> InstallRun::note_swap(const fs::path& base, RuntimeSwap::Of of,
                                   const nlohmann::json& record, const fs::path& incoming) const {
  reached("noting");
  if (auto noted = note_runtime_swap(base, of, record, incoming); !noted) {
    return local_cause(write_cause(base / kRuntimeSwapNoteName, noted.error()));
  }
  reached("noted");
  return success();
}

void InstallRun::let_go_of_note(const fs::path& base) const {
  auto swap = read_runtime_swap(base);
  if (!swap || runtime_swap_outcome(*swap) == SwapOutcome::NotDone) drop_runtime_swap_note(base);
}

Result<std::optional<ModelsRecord>> InstallRun::carry_installed_models(
    const fs::path& base, const fs::path& tree, const std::string& version) const {
  auto models = installed_models_version(services_.paths);
  auto runtime = installed_runtime_version(services_.paths);
  if (!models || !runtime) return std::optional<ModelsRecord>();
  auto cause = [&](const std::string& detail) {
    return local_cause("could not bring the installed AI models " + *models +
                       " along into runtime " + version + " (" + detail + ")");
  };
  // Copied, never moved: until the swap the installed runtime stays whole with its models. The
  // copy is checked in its new place, as a download would be.
  fs::path carried = tree / "models";
  if (auto copied = copy_folder(base / *runtime / "models", carried, kModelsEntryLimit); !copied) {
    return cause(copied.error().message);
  }
  if (auto verified = verify_runtime_manifest(carried, kModelsManifestName, kModelsVersionKey,
                                              *models, nullptr, kModelsUnpackLimits);
      !verified) {
    return cause(verified.error().message);
  }
  std::string sha = text_member(read_runtime_json(services_.paths), "models_sha256").value_or("");
  return std::optional<ModelsRecord>(ModelsRecord{*models, sha});
}

Outcome InstallRun::models_only(const DownloadInfo& models) {
  if (auto usable = check_runtime_offer(models); !usable) {
    return Outcome::failed(usable.error().message);
  }
  auto version = installed_runtime_version(services_.paths);
  if (!version) return Outcome::failed("the Quorvel runtime is not installed");
  auto base = runtime_dir(services_.paths);
  if (!base) return Outcome::failed(kNoHome);
  fs::path runtime = *base / *version;
  // The models go inside the runtime, so it must be one of ours.
  if (!is_store_entry(runtime)) return Outcome::failed(in_the_way_cause(runtime));
  remove_work_inside(*base, runtime);  // what killed models installs left there
  const std::string& m = models.version;
  DownloadJob job{models,
                  *base,
                  kModelsLabelPrefix + m,
                  {},
                  0,
                  expected_download_size(models),
                  0,
                  part_count(models)};
  auto downloaded = download(job);
  if (auto* ended = std::get_if<Outcome>(&downloaded)) return *ended;
  fs::path archive = std::get<fs::path>(downloaded);

  reporter_("running", kUnpackMessage);
  auto made = make_incoming(*base, runtime, ".incoming-models-" + m, kModelsTreeName);
  if (!made) return Outcome::failed(made.error().message);
  fs::path incoming = *made;
  fs::path tree = incoming / kModelsTreeName;
  auto give_up = [&](std::string cause) {
    return Outcome::failed(
        cleanup_failed_models_download(*base, incoming, archive, std::move(cause)));
  };
  UnpackedFiles written(kModelsManifestName);
  if (auto unpacked = unzip_into(archive, tree, &written, kModelsUnpackLimits); !unpacked) {
    return give_up(unpacked.error().message);
  }
  reporter_("running", kCheckMessage);
  if (auto verified =
          verify_runtime_manifest(tree, kModelsManifestName, kModelsVersionKey, m, &written);
      !verified) {
    return give_up(verified.error().message);
  }

  fs::path installed = runtime / "models";
  std::string zip = text_member(read_runtime_json(services_.paths), "zip_sha256").value_or("");
  auto record =
      runtime_json_record(services_.clock, *base, *version, zip,
                          ModelsRecord{m, ascii_lowercase(models.sha256)}, services_.app_version);
  if (auto noted = note_swap(*base, RuntimeSwap::Of::Models, record, incoming); !noted) {
    return give_up(noted.error().message);
  }
  std::optional<fs::path> aside;
  if (exists_here(installed)) {
    auto moved = set_aside(installed, ".old-models-" + std::to_string(services_.now_unix()),
                           "the runtime is in use", "the installed models");
    if (!moved) {
      let_go_of_note(*base);
      return give_up(moved.error().message);
    }
    aside = *moved;
  }
  if (auto moved = move(tree, installed); !moved) {
    if (aside) (void)move(*aside, installed);
    let_go_of_note(*base);
    return give_up("could not move the runtime into place (" + moved.error().message + ")");
  }

  // The record names the new models before the old pack goes, which may take a while: a kill in
  // between leaves a record that names what is in place.
  if (auto recorded = write_runtime_record(*base, record); !recorded) {
    // The record still names the old models, so they go back in place; the archive stays for the
    // next run. What could not be put back stays noted.
    std::string cause = undo_swap(installed, tree, aside, record_cause(*base, recorded.error()));
    (void)remove_store_entry(*base, incoming);
    let_go_of_note(*base);
    return Outcome::failed(cause);
  }
  if (aside) (void)remove_store_entry(*base, *aside);
  (void)remove_store_entry(*base, incoming);
  (void)remove_store_entry(*base, download_folder(archive));
  remove_set_aside_models(*base, runtime);
  remove_old_runtimes(*base, *version);
  // Only now: a start that finds the note finishes this clean-up, should a kill cut it short.
  drop_runtime_swap_note(*base);
  return Outcome::installed(*version);
}

Outcome InstallRun::runtime_path(const DownloadInfo& runtime,
                                 const std::optional<DownloadInfo>& models) {
  if (auto usable = check_runtime_offer(runtime); !usable) {
    return Outcome::failed(usable.error().message);
  }
  if (models) {
    if (auto usable = check_runtime_offer(*models); !usable) {
      return Outcome::failed(usable.error().message);
    }
  }
  auto base = runtime_dir(services_.paths);
  if (!base) return Outcome::failed(kNoHome);
  if (auto made = create_dirs(*base); !made) {
    return Outcome::failed("could not create " + lossy_utf8(base->native()) + " (" +
                           made.error().message + ")");
  }
  const std::string& v = runtime.version;
  fs::path installed = *base / v;
  // The new runtime can go nowhere but under its own name; what stands there and is not ours stays
  // as it is, and the user learns of it before anything is downloaded.
  auto in_the_way = [&] { return exists_here(installed) && !is_store_entry(installed); };
  if (in_the_way()) return Outcome::failed(in_the_way_cause(installed));

  uint64_t total_bytes = expected_download_size(runtime);
  uint64_t total_parts = part_count(runtime);
  if (models) {
    total_bytes += expected_download_size(*models);
    total_parts += part_count(*models);
  }
  DownloadJob runtime_job{runtime, *base, v, {}, 0, total_bytes, 0, total_parts};
  auto runtime_download = download(runtime_job);
  if (auto* ended = std::get_if<Outcome>(&runtime_download)) return *ended;
  fs::path runtime_archive = std::get<fs::path>(runtime_download);
  std::optional<fs::path> models_archive;
  if (models) {
    DownloadJob models_job{*models,
                           *base,
                           kModelsLabelPrefix + models->version,
                           {},
                           expected_download_size(runtime),
                           total_bytes,
                           part_count(runtime),
                           total_parts};
    auto models_download = download(models_job);
    if (auto* ended = std::get_if<Outcome>(&models_download)) return *ended;
    models_archive = std::get<fs::path>(models_download);
  }

  reporter_("running", kUnpackMessage);
  auto made = make_incoming(*base, *base, ".incoming-" + v, kRuntimeTreeName);
  if (!made) return Outcome::failed(made.error().message);
  fs::path incoming = *made;
  fs::path tree = incoming / kRuntimeTreeName;
  auto give_up = [&](std::string cause) {
    return Outcome::failed(cleanup_failed_download(*base, incoming, runtime_archive, models_archive,
                                                   std::move(cause)));
  };
  UnpackedFiles written(kRuntimeManifestName);
  if (auto unpacked = unzip_into(runtime_archive, tree, &written); !unpacked) {
    return give_up(unpacked.error().message);
  }
  reporter_("running", kCheckMessage);
  if (auto verified =
          verify_runtime_manifest(tree, kRuntimeManifestName, kRuntimeVersionKey, v, &written);
      !verified) {
    return give_up(verified.error().message);
  }
  if (auto checked = self_check(tree, options_.self_check_limit); !checked) {
    return give_up(checked.error().message);
  }
  std::optional<ModelsRecord> models_record;
  if (models) {
    fs::path models_dir = tree / "models";
    if (auto made = create_dirs(models_dir); !made) return give_up(made.error().message);
    UnpackedFiles models_written(kModelsManifestName);
    if (auto unpacked =
            unzip_into(*models_archive, models_dir, &models_written, kModelsUnpackLimits);
        !unpacked) {
      return give_up(unpacked.error().message);
    }
    if (auto verified = verify_runtime_manifest(models_dir, kModelsManifestName, kModelsVersionKey,
                                                models->version, &models_written);
        !verified) {
      return give_up(verified.error().message);
    }
    models_record = ModelsRecord{models->version, ascii_lowercase(models->sha256)};
  } else {
    // No models of this run's own (none offered, none newer, or their address not given): the
    // installed ones come along, as the sweep below takes the runtime that holds them. Models that
    // cannot come along stop the update, which would otherwise leave fewer models than it found.
    auto carried = carry_installed_models(*base, tree, v);
    if (!carried) return give_up(carried.error().message);
    models_record = *carried;
  }

  if (in_the_way()) return give_up(in_the_way_cause(installed));
  // A record that names this version speaks of the copy it was written for (its checksum, its
  // models): should the new record not be written, that copy goes back in place and the new one
  // back into its incoming folder. A record that names another version still names what is
  // there, and the new runtime stays beside it.
  bool names_this_version = label_member(read_runtime_json_file(services_.paths), "version") == v;
  auto record = runtime_json_record(services_.clock, *base, v, ascii_lowercase(runtime.sha256),
                                    models_record, services_.app_version);
  if (auto noted = note_swap(*base, RuntimeSwap::Of::Runtime, record, incoming); !noted) {
    return give_up(noted.error().message);
  }
  std::optional<fs::path> aside;
  if (exists_here(installed)) {
    auto moved =
        set_aside(installed, ".old-" + v + "-" + std::to_string(services_.now_unix()),
                  "an older copy of runtime " + v + " is in use", "the installed runtime " + v);
    if (!moved) {
      let_go_of_note(*base);
      return give_up(moved.error().message);
    }
    aside = *moved;
  }
  if (auto moved = move(tree, installed); !moved) {
    // Without this the user would be left with no runtime at all until a later run succeeds.
    if (aside) (void)move(*aside, installed);
    let_go_of_note(*base);
    return give_up("could not move the runtime into place (" + moved.error().message + ")");
  }

  if (!names_this_version) (void)remove_store_entry(*base, incoming);
  if (auto written = write_runtime_record(*base, record); !written) {
    std::string cause = record_cause(*base, written.error());
    if (names_this_version) {
      cause = undo_swap(installed, tree, aside, std::move(cause));
      (void)remove_store_entry(*base, incoming);
      let_go_of_note(*base);
    } else {
      // The record stays as it was, and what it names is untouched: the new runtime waits beside
      // it for the next run, unrecorded.
      drop_runtime_swap_note(*base);
    }
    return Outcome::failed(cause);  // the archives stay for the next run
  }
  (void)remove_store_entry(*base, incoming);
  (void)remove_store_entry(*base, download_folder(runtime_archive));
  if (models_archive) (void)remove_store_entry(*base, download_folder(*models_archive));
  remove_old_runtimes(*base, v);
  // Only now: a start that finds the note finishes this sweep, should a kill cut it short.
  drop_runtime_swap_note(*base);
  return Outcome::installed(v);
}

void InstallRun::finish(const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::Installed) {
    store_runtime_message(services_, std::nullopt);
    reporter_("ok", "Quorvel runtime " + outcome.text + " installed (Ombrine is ready).");
    return;
  }
  std::string message = runtime_failure_sentence(outcome.text);
  // The message speaks of the store as this run found it: once another window has installed
  // (runtime.json changed), it no longer holds and is dropped.
  store_runtime_message(services_, message, store_unchanged_);
  reporter_("error", message);
}

}  // namespace

void runtime_step(Services& services, std::string_view status, std::string_view message) {
  services.emit_step(kStepName, status, message);
}

StepReporter runtime_step_reporter(Services& services) {
  return [&services](std::string_view status, std::string_view message) {
    runtime_step(services, status, message);
  };
}

std::string runtime_failure_sentence(std::string_view cause) {
  return "Ombrine's runtime could not be installed: " + ending_sentence(cause) +
         " Quorvel itself is fine; click Finish setup to try again.";
}

Result<void> check_runtime_offer(const DownloadInfo& info) {
  if (!is_safe_label(info.version)) {
    return local_cause("the server offered an unusable runtime version '" +
                       display_name(info.version) + "'");
  }
  if (info.sha256.size() != 64) {
    return local_cause("the server gave no checksum for the runtime, so it was not installed");
  }
  return success();
}

void install_runtime(Services& services, const StepReporter& reporter, bool force,
                     const RuntimeInstallOptions& options) {
  InstallRun(services, reporter, options).run(force);
}

bool ensure_runtime(Services& services, const RuntimeInstallOptions& options) {
  bool failed = false;
  StepReporter reporter = [&services, &failed](std::string_view status, std::string_view message) {
    if (status == "error") failed = true;
    runtime_step(services, status, message);
  };
  install_runtime(services, reporter, false, options);
  setup_app_store_runtime(services, reporter);
  return !failed;
}

std::string cleanup_failed_download(const fs::path& base, const fs::path& incoming,
                                    const fs::path& runtime_archive,
                                    const std::optional<fs::path>& models_archive,
                                    std::string cause) {
  (void)remove_store_entry(base, incoming);
  (void)remove_store_entry(base, download_folder(runtime_archive));
  if (models_archive) (void)remove_store_entry(base, download_folder(*models_archive));
  return cause;
}

std::string cleanup_failed_models_download(const fs::path& base, const fs::path& incoming_models,
                                           const fs::path& models_archive, std::string cause) {
  (void)remove_store_entry(base, incoming_models);
  (void)remove_store_entry(base, download_folder(models_archive));
  return cause;
}

}  // namespace quorvel
