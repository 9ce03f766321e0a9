#include "runtime/runtime_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/labels.h"
#include "platform/manager_lock.h"
#include "platform/swap_note.h"
#include "platform/text.h"
#include "runtime/download.h"
#include "runtime/runtime_dir.h"
#include "runtime/unpack.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOldPrefix = ".old-";
constexpr const char* kOldModelsPrefix = ".old-models-";
constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kDownloadPrefix = ".download-";
constexpr const char* kModelsLabelPrefix = "models-";
constexpr const char* kPartPrefix = "part-";
constexpr const char* kNewFolderStem = ".quorvel-new-";
constexpr const char* kRemovingStem = ".quorvel-removing-";
constexpr const char* kRecordTemporaryStem = "runtime.json.tmp-";
// The temporary name of the swap note (kRuntimeSwapNoteName) while write_file_atomic writes it.
const std::string kNoteTemporaryStem = std::string(kRuntimeSwapNoteName) + ".tmp-";
// How every record that write_runtime_json writes begins (its members are sorted by name).
constexpr std::string_view kRecordStart = "{\n  \"installed_at\": ";
constexpr int kNameChoices = 9;  // "{name}", then "{name}~2" ... "{name}~9"

// The kind of `path` itself; a link is a link, never what it points at.
bool is_kind(const fs::path& path, mode_t kind) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

bool holds_file(const fs::path& folder, const char* name) {
  return is_kind(folder / name, S_IFREG);
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "{V}-{seconds}", the tail of a set-aside runtime's name.
bool is_set_aside_tail(std::string_view tail) {
  auto dash = tail.rfind('-');
  if (dash == std::string_view::npos) return false;
  return is_digits(tail.substr(dash + 1)) && is_safe_label(tail.substr(0, dash));
}

// The label of a download or an unpacking: a runtime version, or "models-" and a models version.
bool is_work_label(std::string_view label) {
  if (is_safe_label(label)) return true;
  return starts_with(label, kModelsLabelPrefix) &&
         is_safe_label(label.substr(std::string_view(kModelsLabelPrefix).size()));
}

// A work folder's label, less the "~N" of a name chosen because the plain one was taken ("~" is
// never part of a label).
std::string_view work_label(std::string_view tail) {
  auto tilde = tail.rfind('~');
  if (tilde != std::string_view::npos && tilde + 2 == tail.size() && tail[tilde + 1] >= '2' &&
      tail[tilde + 1] <= '9') {
    return tail.substr(0, tilde);
  }
  return tail;
}

// A part file's name exactly as the download makes it ("part-001", "part-1000").
bool is_part_file_name(std::string_view name) {
  if (!starts_with(name, kPartPrefix)) return false;
  std::string_view digits = name.substr(std::string_view(kPartPrefix).size());
  if (!is_digits(digits) || digits.size() > 9) return false;
  unsigned long index = std::stoul(std::string(digits));
  return index >= 1 && part_file_name(static_cast<uint32_t>(index)) == name;
}

bool is_mark_name(std::string_view name) {
  return name == kIncomingMarkName || name == kDownloadMarkName || name == kRemovingMarkName;
}

// What the previous version of this program left of a download, with no mark: nothing but part
// files and archives being joined, each a regular file named exactly as the download names it
// (and the mark of a removal that a kill stopped before the folder moved). An empty folder proves
// nothing and is not taken.
bool holds_only_old_parts(const fs::path& folder) {
  auto names = names_in(folder);
  if (!names || names->empty()) return false;
  bool parts = false;
  for (const auto& name : *names) {
    bool part = is_part_file_name(name) || is_unique_name(name, kJoiningPrefix);
    if ((!part && name != kRemovingMarkName) || !is_kind(folder / name, S_IFREG)) return false;
    parts = parts || part;
  }
  return parts;
}

// A folder being made: a kill may leave it empty or holding its mark (and that of its removal),
// nothing more.
bool holds_at_most_marks(const fs::path& folder) {
  auto names = names_in(folder);
  if (!names) return false;
  for (const auto& name : *names) {
    if (!is_mark_name(name) || !is_kind(folder / name, S_IFREG)) return false;
  }
  return true;
}

// A folder being removed: a kill may leave it holding its mark and what was not removed yet, or,
// once the mark went last, empty.
bool is_being_removed(const fs::path& folder) {
  auto names = names_in(folder);
  return names && (names->empty() || holds_file(folder, kRemovingMarkName));
}

// A record that write_runtime_json, or a note that note_runtime_swap, left at its temporary name:
// a regular file with no other name, holding nothing yet or the start of a record or a note as
// they are written.
bool is_record_leftover(const fs::path& path) {
  std::string name = path.filename().native();
  std::string_view start;
  if (is_unique_name(name, kRecordTemporaryStem)) {
    start = kRecordStart;
  } else if (is_unique_name(name, kNoteTemporaryStem)) {
    start = kSwapNoteStart;
  } else {
    return false;
  }
  auto file = open_work_file(path, WorkFile::Read);
  if (!file) return false;
  std::string head(start.size(), '\0');
  ssize_t length = ::pread(file->get(), head.data(), head.size(), 0);
  if (length < 0) return false;
  head.resize(static_cast<size_t>(length));
  return starts_with(start, head);
}

// A runtime as this program installs it: the manifest it was checked against. An interpreter in a
// "bin" folder proves nothing, as every Python environment a user makes has one.
bool holds_runtime(const fs::path& folder) { return holds_file(folder, kRuntimeManifestName); }

bool is_runtime_name(std::string_view name) {
  return is_safe_label(name) ||
         (starts_with(name, kOldPrefix) &&
          is_set_aside_tail(work_label(name.substr(std::string_view(kOldPrefix).size()))));
}

std::string path_text(const fs::path& path) { return display_name(path.native()); }

Error not_ours(const fs::path& path) {
  return Error{"not_ours", path_text(path) + " is not a folder that this program made"};
}

// Makes the folder `target` holding an empty file `mark`, in one step for anyone who looks at
// `target`: the folder is made under a private name, marked, and only then renamed into place. The
// error's code is kNameTaken when something stood at `target` by the time of the rename.
Result<void> make_folder_holding_mark(const fs::path& base, const fs::path& target,
                                      const char* mark) {
  auto made = create_unique_folder(target.parent_path(), kNewFolderStem);
  if (!made) return made.error();
  auto marked = open_work_file(*made / mark, WorkFile::CreateNew);
  int error_number = marked ? rename_no_replace(*made, target) : 0;
  if (marked && error_number == 0) return success();
  (void)remove_store_entry(base, *made);
  if (!marked) return marked.error();
  if (error_number == EEXIST || error_number == ENOTEMPTY) {
    return Error{kNameTaken, system_error_text(error_number)};
  }
  return Error{"io", system_error_text(error_number)};
}

std::string choice_name(const std::string& name, int choice) {
  return choice == 1 ? name : name + "~" + std::to_string(choice);
}

Error io_error_at(const fs::path& path, int error_number) {
  return Error{
      "io", "could not remove " + path_text(path) + " (" + system_error_text(error_number) + ")"};
}

// Gives the folder the mark of its removal. Whatever stands at the mark's name and is not a file
// (the archive's own, say) is part of what goes anyway, so it goes first.
Result<void> mark_for_removal(const fs::path& folder) {
  fs::path mark = folder / kRemovingMarkName;
  if (holds_file(folder, kRemovingMarkName)) return success();
  if (auto removed = remove_entry(mark); !removed) return removed;
  auto made = open_work_file(mark, WorkFile::CreateNew);
  if (!made) return made.error();
  return success();
}

// Moves `folder` in one step to a fresh ".quorvel-removing-XXXXXX" beside it: the name is made as
// an empty folder first, which the rename then replaces.
Result<fs::path> move_to_removing_name(const fs::path& folder) {
  auto made = create_unique_folder(folder.parent_path(), kRemovingStem, 0700);
  if (!made) return made.error();
  if (::rename(folder.c_str(), made->c_str()) != 0) {
    int error_number = errno;
    ::rmdir(made->c_str());
    return io_error_at(folder, error_number);
  }
  return made;
}

// The removal of remove_store_entry once `path` is known to be the store's.
Result<void> remove_in_steps(const fs::path& path) {
  if (!is_kind(path, S_IFDIR)) return remove_entry(path);
  fs::path doomed = path;
  if (!is_unique_name(path.filename().native(), kRemovingStem)) {
    if (auto marked = mark_for_removal(path); !marked) return marked;
    auto moved = move_to_removing_name(path);
    if (!moved) return moved.error();
    doomed = *moved;
  }
  auto names = names_in(doomed);
  if (!names) return io_error_at(doomed, EIO);
  for (const auto& name : *names) {
    if (name == kRemovingMarkName) continue;
    if (auto removed = remove_entry(doomed / name); !removed) return removed;
  }
  // The mark goes last: until the folder is empty it says whose the rest is.
  if (::unlink((doomed / kRemovingMarkName).c_str()) != 0 && errno != ENOENT) {
    return io_error_at(doomed, errno);
  }
  if (::rmdir(doomed.c_str()) != 0 && errno != ENOENT) return io_error_at(doomed, errno);
  return success();
}

// Removes, each by remove_store_entry, the entries of `folder` (`base`, or a runtime in it) that
// `picked` takes by name and that are the store's own. The folder is listed whole before anything
// goes; failures are skipped.
void remove_own_entries(const fs::path& base, const fs::path& folder,
                        const std::function<bool(std::string_view name)>& picked) {
  auto names = names_in(folder);
  if (!names) return;
  std::vector<fs::path> doomed;
  for (const auto& name : *names) {
    if (picked(name) && is_store_entry(folder / name)) doomed.push_back(folder / name);
  }
  for (const auto& path : doomed) (void)remove_store_entry(base, path);
}

}  // namespace

bool is_store_entry(const fs::path& path) {
  if (is_kind(path, S_IFREG)) return is_record_leftover(path);
  if (!is_kind(path, S_IFDIR)) return false;
  std::string name = path.filename().native();
  std::string_view view = name;
  if (starts_with(view, kNewFolderStem)) {
    return is_unique_name(view, kNewFolderStem) && holds_at_most_marks(path);
  }
  if (starts_with(view, kRemovingStem)) {
    return is_unique_name(view, kRemovingStem) && is_being_removed(path);
  }
  if (starts_with(view, kDownloadPrefix)) {
    if (!is_work_label(work_label(view.substr(std::string_view(kDownloadPrefix).size())))) {
      return false;
    }
    return holds_file(path, kDownloadMarkName) || holds_only_old_parts(path);
  }
  if (starts_with(view, kIncomingPrefix)) {
    if (!is_work_label(work_label(view.substr(std::string_view(kIncomingPrefix).size())))) {
      return false;
    }
    return holds_file(path, kIncomingMarkName) || holds_runtime(path);
  }
  return is_runtime_name(view) && holds_runtime(path);
}

Result<void> remove_store_entry(const fs::path& base, const fs::path& path) {
  fs::path relative = path.lexically_relative(base);
  std::vector<fs::path> pieces(relative.begin(), relative.end());
  if (pieces.empty() || pieces.front() == "..") return not_ours(path);
  fs::path walked = base / pieces.front();
  if (!is_store_entry(walked)) return not_ours(walked);
  // Below the entry, every folder on the way must be a real one, so the removal cannot be led out.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    walked /= pieces[i];
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) {
      if (errno == ENOENT) return success();
      return not_ours(walked);
    }
    if (!S_ISDIR(info.st_mode)) return not_ours(walked);
  }
  return remove_in_steps(path);
}

std::optional<fs::path> find_work_folder(const fs::path& parent, const std::string& name) {
  for (int choice = 1; choice <= kNameChoices; ++choice) {
    fs::path candidate = parent / choice_name(name, choice);
    if (is_store_entry(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> claim_work_folder(const fs::path& base, const fs::path& parent,
                                   const std::string& name, const char* mark,
                                   ExistingWork existing) {
  for (int choice = 1; choice <= kNameChoices; ++choice) {
    fs::path candidate = parent / choice_name(name, choice);
    // Twice: a folder of ours that goes between the look and the rename is looked at again.
    for (int look = 0; look < 2; ++look) {
      struct stat info {};
      bool present = ::lstat(candidate.c_str(), &info) == 0;
      if (present && !is_store_entry(candidate)) break;  // someone else's: the next name
      if (present && existing == ExistingWork::Reuse) {
        if (!holds_file(candidate, mark)) {
          // Left by the previous version of this program: from now on it carries the mark.
          auto marked = open_work_file(candidate / mark, WorkFile::CreateNew);
          if (!marked && marked.error().code != work_file_error::kExists) {
            return Error{"io", "could not create " + path_text(candidate / mark) + " (" +
                                   marked.error().message + ")"};
          }
        }
        return candidate;
      }
      if (present) {
        if (auto removed = remove_store_entry(base, candidate); !removed) {
          return Error{"io", "could not remove " + path_text(candidate) + " (" +
                                 removed.error().message + ")"};
        }
      }
      auto made = make_folder_holding_mark(base, candidate, mark);
      if (made) return candidate;
      if (made.error().code != kNameTaken) {
        return Error{
            "io", "could not create " + path_text(candidate) + " (" + made.error().message + ")"};
      }
    }
  }
  return Error{"io", "could not create " + path_text(parent / name) +
                         " (that name and the others tried for it are taken by folders that are "
                         "not this program's)"};
}

Result<fs::path> move_aside(const fs::path& folder, const std::string& name,
                            const FolderMove& move) {
  for (int choice = 1; choice <= kNameChoices; ++choice) {
    fs::path candidate = folder.parent_path() / choice_name(name, choice);
    auto moved = move(folder, candidate);
    if (moved) return candidate;
    if (moved.error().code != kNameTaken) return moved.error();
  }
  return Error{kNameTaken, "could not move " + path_text(folder) + " aside (" + name +
                               " and the other names tried for it are taken by folders that are "
                               "not this program's)"};
}

std::string in_the_way_cause(const fs::path& path) {
  return path_text(path) +
         " is in the way (it holds no runtime that the Quorvel Plugin Manager installed) - move it "
         "elsewhere";
}

Result<void> write_runtime_json(const Clock& clock, const fs::path& base,
                                const std::string& version, const std::string& zip_sha256,
                                const std::optional<ModelsRecord>& models,
                                std::string_view app_version) {
  return write_runtime_record(
      base, runtime_json_record(clock, base, version, zip_sha256, models, app_version));
}

nlohmann::json runtime_json_record(const Clock& clock, const fs::path& base,
                                   const std::string& version, const std::string& zip_sha256,
                                   const std::optional<ModelsRecord>& models,
                                   std::string_view app_version) {
  // nlohmann::json keeps its members sorted by name, which is the order the record promises.
  nlohmann::json record = {
      {"installed_at", now_unix(clock)},
      {"installed_by", "Quorvel Plugin Manager " + std::string(app_version)},
      {"platform", "macos"},
      {"python", lossy_utf8((base / version / "bin" / "python3").native())},
      {"schema", 1},
      {"version", version},
      {"zip_sha256", zip_sha256},
  };
  if (models) {
    record["models_version"] = models->first;
    record["models_sha256"] = models->second;
  }
  return record;
}

Result<void> write_runtime_record(const fs::path& base, const nlohmann::json& record) {
  auto text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return write_file_atomic(base / "runtime.json", text);
}

Result<void> note_runtime_swap(const fs::path& base, RuntimeSwap::Of of,
                               const nlohmann::json& record, const fs::path& incoming) {
  auto version = label_member(record, "version");
  if (!version) return Error{"io", "the record names no runtime version"};
  nlohmann::json body = {{"swap", of == RuntimeSwap::Of::Models ? "models" : "runtime"},
                         {"runtime_json", record},
                         {"incoming", lossy_utf8(incoming.lexically_relative(base).native())}};
  return write_swap_note(base / kRuntimeSwapNoteName, runtime_swap_place(base, of, *version),
                         std::move(body));
}

void drop_runtime_swap_note(const fs::path& base) {
  (void)remove_swap_note(base / kRuntimeSwapNoteName);
}

void remove_work_inside(const fs::path& base, const fs::path& runtime) {
  remove_own_entries(base, runtime, [](std::string_view name) {
    return starts_with(name, kIncomingPrefix) || starts_with(name, kNewFolderStem) ||
           starts_with(name, kRemovingStem);
  });
}

void remove_set_aside_models(const fs::path& base, const fs::path& runtime) {
  auto names = names_in(runtime);
  if (!names) return;
  for (const auto& name : *names) {
    fs::path path = runtime / name;
    if (starts_with(name, kOldModelsPrefix) && is_kind(path, S_IFDIR) &&
        holds_file(path, kModelsManifestName)) {
      (void)remove_store_entry(base, path);
    }
  }
}

void remove_old_runtimes(const fs::path& base, const std::string& keep) {
  if (resolve_is_running()) return;
  remove_own_entries(base, base, [&](std::string_view name) { return name != keep; });
}

namespace {

// The newest folder in `folder` named "{prefix}{seconds}" (or that with "~2" ... "~9", taken when
// the plain name was not free) that `usable` takes: by its seconds, then by its choice of name.
std::optional<fs::path> newest_set_aside(const fs::path& folder, std::string_view prefix,
                                         const std::function<bool(const fs::path&)>& usable) {
  auto names = names_in(folder);
  if (!names) return std::nullopt;
  std::optional<std::pair<std::pair<unsigned long long, std::string_view>, fs::path>> newest;
  for (const auto& name : *names) {
    std::string_view view = name;
    if (!starts_with(view, prefix)) continue;
    std::string_view tail = view.substr(prefix.size());
    std::string_view seconds = work_label(tail);
    if (!is_digits(seconds) || seconds.size() > 18) continue;
    // "" for the plain name sorts before "~2" ... "~9".
    std::pair key{std::stoull(std::string(seconds)), tail.substr(seconds.size())};
    if (newest && key <= newest->first) continue;
    if (!is_kind(folder / name, S_IFDIR) || !usable(folder / name)) continue;
    newest.emplace(key, folder / name);
  }
  if (!newest) return std::nullopt;
  return newest->second;
}

// Whether the manifest `manifest` in `folder` names `version` under `key`.
bool manifest_names(const fs::path& folder, const char* manifest, const char* key,
                    const std::string& version) {
  if (!holds_file(folder, manifest)) return false;
  auto text = read_small_file(folder / manifest);
  if (!text) return false;
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return label_member(parsed, key) == version;
}

// Whether the models pack in `folder` is models version `models`, by its manifest.
bool holds_models_of_version(const fs::path& folder, const std::string& models) {
  return manifest_names(folder, kModelsManifestName, kModelsVersionKey, models);
}

// A runtime or models pack that a swap killed between its two moves left only under its
// set-aside name goes back to its place while that place is empty.
void put_back_set_aside(const fs::path& base, const std::optional<nlohmann::json>& record) {
  auto version = label_member(record, "version");
  if (!version) return;
  fs::path runtime = base / *version;
  struct stat info {};
  if (::lstat(runtime.c_str(), &info) != 0 && errno == ENOENT) {
    if (auto aside = newest_set_aside(base, kOldPrefix + *version + "-", is_store_entry)) {
      (void)rename_no_replace(*aside, runtime);
    }
  }
  auto models = label_member(record, "models_version");
  fs::path installed_models = runtime / "models";
  if (!models || !is_store_entry(runtime)) return;
  if (::lstat(installed_models.c_str(), &info) == 0 || errno != ENOENT) return;
  auto aside = newest_set_aside(runtime, kOldModelsPrefix, [&](const fs::path& folder) {
    return holds_models_of_version(folder, *models);
  });
  if (aside) (void)rename_no_replace(*aside, installed_models);
}

// What kills left of removals, and of writing the record or the swap note, in B and inside its
// runtimes.
void finish_removals(const fs::path& base) {
  remove_own_entries(base, base, [](std::string_view name) {
    return starts_with(name, kRemovingStem) || starts_with(name, kRecordTemporaryStem) ||
           starts_with(name, kNoteTemporaryStem);
  });
  auto names = names_in(base);
  if (!names) return;
  for (const auto& name : *names) {
    fs::path runtime = base / name;
    if (!is_runtime_name(name) || !is_store_entry(runtime)) continue;
    remove_own_entries(base, runtime,
                       [](std::string_view inner) { return starts_with(inner, kRemovingStem); });
  }
}

// Whether `name` is "{prefix}{label}", or that with "~2" ... "~9".
bool is_work_name_for(std::string_view name, std::string_view prefix, std::string_view label) {
  return starts_with(name, prefix) && work_label(name.substr(prefix.size())) == label;
}

// Whether `name` is ".old-{version}-{seconds}", or that with "~2" ... "~9".
bool is_set_aside_of(std::string_view name, const std::string& version) {
  std::string prefix = kOldPrefix + version + "-";
  return starts_with(name, prefix) && is_digits(work_label(name.substr(prefix.size())));
}

// Whether what the record names is in place: the runtime, one of ours checked as that version and
// with its interpreter, and the models it names, checked as that version.
bool record_in_place(const fs::path& runtime, const std::string& version,
                     const std::optional<std::string>& models) {
  std::error_code ec;
  if (!is_store_entry(runtime) ||
      !manifest_names(runtime, kRuntimeManifestName, kRuntimeVersionKey, version) ||
      !fs::is_regular_file(runtime / "bin" / "python3", ec)) {
    return false;
  }
  return !models || holds_models_of_version(runtime / "models", *models);
}

// Once what the record names is in place, the work that runs of those very versions left is of no
// further use: their downloads, their incoming folders and the copies they set aside (no install
// is offered the installed versions again, so nothing else would ever take them). Downloads of
// other versions stay for an install to go on with. The copies set aside stay while DaVinci
// Resolve runs, as it may be running from one.
void remove_work_of_installed(const fs::path& base, const std::optional<nlohmann::json>& record) {
  auto version = label_member(record, "version");
  if (!version) return;
  auto models = label_member(record, "models_version");
  fs::path runtime = base / *version;
  if (!record_in_place(runtime, *version, models)) return;
  std::string models_label = models ? kModelsLabelPrefix + *models : std::string();
  bool set_aside_left = false;
  remove_own_entries(base, base, [&](std::string_view name) {
    if (is_set_aside_of(name, *version)) set_aside_left = true;
    return is_work_name_for(name, kIncomingPrefix, *version) ||
           is_work_name_for(name, kDownloadPrefix, *version) ||
           (models && is_work_name_for(name, kDownloadPrefix, models_label));
  });
  if (models) {
    remove_own_entries(base, runtime, [&](std::string_view name) {
      if (starts_with(name, kOldModelsPrefix)) set_aside_left = true;
      return is_work_name_for(name, kIncomingPrefix, models_label);
    });
  }
  if (!set_aside_left || resolve_is_running()) return;
  remove_own_entries(base, base,
                     [&](std::string_view name) { return is_set_aside_of(name, *version); });
  if (models) remove_set_aside_models(base, runtime);
}

}  // namespace

namespace {

// How far a settlement of the swap note goes.
enum class Settle {
  Record,  // runtime.json written from a note whose swap happened; the note stays
  Whole,   // that, and the rest of the killed run done; the note goes
};

// Settles the note that a killed run left, once what it set aside is back (put_back_set_aside).
void settle_swap_note(const Paths& paths, const fs::path& base, Settle settle) {
  auto swap = read_runtime_swap(base);
  if (!swap) return;
  SwapOutcome outcome = runtime_swap_outcome(*swap);
  // A place still empty: what was set aside could not be put back, and nothing can be said yet.
  if (outcome == SwapOutcome::Unsettled) return;
  if (outcome == SwapOutcome::Done && read_runtime_json_file(paths) != swap->record) {
    // On a full disk the note stays, and the readers take the record from it meanwhile.
    if (!write_runtime_record(base, swap->record)) return;
  }
  if (settle == Settle::Record) return;
  if (swap->incoming) (void)remove_store_entry(base, *swap->incoming);
  // The run's own sweep of older runtimes, which the kill cut short or never let it reach. The
  // downloads of versions not installed stay, as at every start, for an install to go on with.
  if (outcome == SwapOutcome::Done && !resolve_is_running()) {
    remove_own_entries(base, base, [&](std::string_view name) {
      return name != swap->version && !starts_with(name, kDownloadPrefix);
    });
  }
  drop_runtime_swap_note(base);
}

}  // namespace

void recover_runtime_store(const Paths& paths) {
  auto base = runtime_dir(paths);
  if (!base) return;
  put_back_set_aside(*base, read_runtime_json(paths));
  finish_removals(*base);
  settle_swap_note(paths, *base, Settle::Whole);
  remove_work_of_installed(*base, read_runtime_json(paths));
}

namespace {

// The store's lock, taken as a tidy; an empty descriptor when B is no folder yet or another holds
// the lock.
UniqueFd lock_for_tidy(const Paths& paths) {
  auto base = runtime_dir(paths);
  std::error_code ec;
  if (!base || !fs::is_directory(*base, ec)) return {};
  return lock_manager_tidy(paths, kStoreLockName);
}

}  // namespace

void tidy_runtime_store(const Paths& paths) {
  if (auto store_lock = lock_for_tidy(paths)) recover_runtime_store(paths);
}

void put_back_runtime_store(const Paths& paths) {
  auto store_lock = lock_for_tidy(paths);
  if (!store_lock) return;
  auto base = runtime_dir(paths);
  if (!base) return;
  put_back_set_aside(*base, read_runtime_json(paths));
  settle_swap_note(paths, *base, Settle::Record);
}

std::function<bool()> runtime_json_unchanged(const Paths& paths) {
  auto base = runtime_dir(paths);
  if (!base) return [] { return true; };
  return entries_unchanged({*base / "runtime.json"});
}

Result<UniqueFd> lock_runtime_store(const Paths& paths, const Sleeper& sleep) {
  return lock_manager_job(paths, kStoreLockName, kStoreBusyCause, sleep);
}

bool runtime_store_locked(const Paths& paths) { return manager_lock_held(paths, kStoreLockName); }

}  // namespace quorvel
