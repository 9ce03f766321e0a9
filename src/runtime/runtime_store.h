// The writing side of the runtime folder B: runtime.json, the work folders an install makes there,
// the one rule by which anything in B is removed, the sweep of old folders, and the lock that keeps
// B to one install at a time. Plain file work on the calling thread. Used by the runtime install,
// its download and the App Store copy.
//
// B may be a link into a folder where the user keeps other things, so a name proves nothing: what
// the store made carries a mark of its own, and the store removes nothing else.
//
//   {V}/, .old-{V}-{seconds}/  a runtime (installed, or set aside), marked by the runtime manifest
//                              it was checked against
//   .incoming-{V}/             a runtime being unpacked (into a folder inside it) and checked,
//                              marked by ".quorvel-unpacking"; {V}/.incoming-models-{M}/ likewise
//   .download-{label}/         a download's parts and its archive, marked by ".quorvel-download"
//   .quorvel-new-XXXXXX/       a work folder being made: empty, or holding only its mark
//   .quorvel-removing-XXXXXX/  a folder of the store's being removed (in B or inside a runtime):
//                              empty, or marked by ".quorvel-removing"
//   runtime.json.tmp-XXXXXX    the next runtime.json while it is written (a regular file holding
//                              nothing yet or the start of a record)
//   .runtime-swap.json         the note of a swap under way (runtime_dir.h); not work to sweep:
//                              only the run that wrote it, or a start that settles it, removes it
//   .runtime-swap.json.tmp-XXXXXX  that note while it is written (as runtime.json's)
//
// A work folder appears at its name together with its mark. When its name is taken by something
// without the mark, it goes by "{name}~2" ... "{name}~9" instead, as does a set-aside copy when its
// name is taken. A runtime's own name cannot move (readers look it up), so there the install stops
// and names what stands in the way.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

// (models version, models SHA-256)
using ModelsRecord = std::pair<std::string, std::string>;

// Writes {base}/runtime.json (pretty, keys sorted) through its ".tmp" sibling and one rename;
// `app_version` is this program's version, named as the record's writer. The error's message is
// the system's text; the old record stays whole on any failure.
Result<void> write_runtime_json(const Clock& clock, const std::filesystem::path& base,
                                const std::string& version, const std::string& zip_sha256,
                                const std::optional<ModelsRecord>& models,
                                std::string_view app_version);

// The record write_runtime_json writes, for a note to hold before the swap it records.
nlohmann::json runtime_json_record(const Clock& clock, const std::filesystem::path& base,
                                   const std::string& version, const std::string& zip_sha256,
                                   const std::optional<ModelsRecord>& models,
                                   std::string_view app_version);
// Writes `record` as {base}/runtime.json, as write_runtime_json does.
Result<void> write_runtime_record(const std::filesystem::path& base, const nlohmann::json& record);

// Notes, in `base`, a swap about to replace what stands at its place (runtime_swap_place: the
// runtime named by `record`, or its models), with `record`, what runtime.json is to say once it is
// done, and `incoming`, the run's incoming folder. The swap must not begin unless this succeeded.
// The error's message is the system's text.
Result<void> note_runtime_swap(const std::filesystem::path& base, RuntimeSwap::Of of,
                               const nlohmann::json& record, const std::filesystem::path& incoming);
// Drops the note once its run is over, or once the swap is known never to have happened.
void drop_runtime_swap_note(const std::filesystem::path& base);

// The marks of the work folders.
inline constexpr const char* kIncomingMarkName = ".quorvel-unpacking";
inline constexpr const char* kDownloadMarkName = ".quorvel-download";
inline constexpr const char* kRemovingMarkName = ".quorvel-removing";

// Whether the entry at `path` is the store's own: a real folder (never a link) whose name is one
// of the store's names above and which carries the mark of that name, or a temporary record as
// above (a regular file with no other name). Besides the marks, what the
// previous version of this program left is known by what it holds: an ".incoming-{V}" holding the
// unpacking mark or the runtime manifest at its root, and a ".download-{label}" holding nothing but
// part files and an archive being joined, named exactly as the download names them.
bool is_store_entry(const std::filesystem::path& path);

// The one rule for every removal in B: `path` (an entry of `base`, or below one) is removed, as
// itself and never through a link, only when the entry of `base` that holds it is the store's own
// (is_store_entry) and every folder on the way is a real one. Otherwise nothing is touched and the
// error names the entry. Nothing at `path` is fine.
// A folder goes in steps that a kill may stop at any point, each leaving something the next sweep
// knows as the store's: it is marked as being removed, moved in one step to a
// ".quorvel-removing-XXXXXX" name beside it (so its own name is free at once), emptied, and only
// then unmarked and removed.
Result<void> remove_store_entry(const std::filesystem::path& base,
                                const std::filesystem::path& path);

// What a claim does with a work folder of the store's that is already at its name.
enum class ExistingWork {
  Reuse,    // goes on with it (a download resumes its parts)
  Replace,  // removes it and makes a fresh one
};

// The work folder "{parent}/{name}" carrying `mark`, made when missing together with its mark, or,
// when that name is taken by something without the mark, the first of "{name}~2" ... "{name}~9"
// that is free or the store's. `parent` is `base` or a runtime folder in it. A folder the previous
// version of this program left there is taken over by giving it the mark. The error says what
// could not be made, or that every name is taken, naming the folder.
Result<std::filesystem::path> claim_work_folder(const std::filesystem::path& base,
                                                const std::filesystem::path& parent,
                                                const std::string& name, const char* mark,
                                                ExistingWork existing);

// How the install moves a folder: never replacing what stands at `to`, and answering the code
// kNameTaken when something does (as rename_no_replace_with_retry).
using FolderMove =
    std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves `folder` aside, within its parent, to `name` or, when something stands there, to the first
// free one of "{name}~2" ... "{name}~9", with `move`. Answers where the folder went. The error is
// the move's, or, when every name is taken, kNameTaken with a cause that names the folder.
Result<std::filesystem::path> move_aside(const std::filesystem::path& folder,
                                         const std::string& name, const FolderMove& move);

// The work folder that claim_work_folder would answer when it is there already; none otherwise.
// Makes nothing.
std::optional<std::filesystem::path> find_work_folder(const std::filesystem::path& parent,
                                                      const std::string& name);

// The cause for a runtime's name taken by something that is not the store's.
std::string in_the_way_cause(const std::filesystem::path& path);

// Removes the entries of `base` that are the store's own (is_store_entry) other than `keep`:
// older versions and set-aside copies, work folders that failed or killed runs left, and every
// download's parts and archive. Anything else there (files, links, folders of other names or
// content) stays, however much it looks like a runtime. Does nothing while DaVinci Resolve runs;
// failures are skipped.
void remove_old_runtimes(const std::filesystem::path& base, const std::string& keep);

// Removes the work folders that models installs made inside the runtime folder `runtime` (an
// entry of `base`): models being unpacked, folders being made and folders being removed, each only
// when it is the store's own (is_store_entry), by remove_store_entry. For the holder of the
// store's lock, for whom any such folder is what a killed run left.
void remove_work_inside(const std::filesystem::path& base, const std::filesystem::path& runtime);

// Removes the models packs set aside inside `runtime` (".old-models-{seconds}", each holding the
// models' manifest) once new models are in place: a run killed between setting the old pack aside
// and moving the new one in leaves it there, and nothing else would ever take it.
void remove_set_aside_models(const std::filesystem::path& base,
                             const std::filesystem::path& runtime);

// For the holder of the store's lock, before anything reads or decides on the store: puts back
// what a swap killed between its two moves left set aside while its place is empty (the newest
// ".old-{V}-{seconds}" as the runtime V that runtime.json names, the newest ".old-models-{seconds}"
// holding the models that it names as that runtime's models), so that runtime.json names what is
// there; then finishes the removals that kills stopped midway and removes the temporary records
// that a kill left. A swap note that a killed run left is settled by what stands at its place: a
// swap that happened has runtime.json written from the note, and the rest of that run done (its
// incoming folder removed, and its sweep of older runtimes made, as remove_old_runtimes, though
// without the downloads); one that never happened has its incoming folder removed; the note then
// goes. A note whose place is still empty stays.
// Once what runtime.json names is in place (the runtime checked as that version, and the models it
// names as theirs), it removes what runs of those installed versions left: their incoming folders
// and downloads, and, unless DaVinci Resolve runs, the copies they set aside
// (".old-{V}-{seconds}", the models' ".old-models-{seconds}"); downloads of versions not installed
// stay for an install to go on with. Nothing else changes, and failures are skipped.
void recover_runtime_store(const Paths& paths);

// recover_runtime_store for start-up and the start of an install, when the store's lock is free:
// taken as a tidy for the work and let go, so an install that meets it waits for it. Makes nothing
// where there is no runtime folder yet, and does nothing while another process holds the lock (its
// install is working in the store, or another tidy is).
void tidy_runtime_store(const Paths& paths);

// The put-back of recover_runtime_store alone (a rename or two), and runtime.json written from a
// note whose swap happened, under the store's lock as tidy_runtime_store takes it: for start-up
// before the page first reads the runtime, while the removals, which may take long, are left to
// tidy_runtime_store beside the window's start (the note stays for it).
void put_back_runtime_store(const Paths& paths);

// Whether runtime.json is still the very file it is at this call (or still missing): asked later,
// it tells whether a message about the store still speaks of the store as it is.
std::function<bool()> runtime_json_unchanged(const Paths& paths);

// The lock file, in the manager's own folder rather than in B: B may be a link the user made, and
// its lock must not depend on which way B is reached.
inline constexpr const char* kStoreLockName = "runtime-install.lock";
// The cause when another process of this program holds the lock.
inline constexpr const char* kStoreBusyCause =
    "another Quorvel Plugin Manager window is installing the runtime right now - wait for it to "
    "finish";

// Holds B for one install (with its sweep) or one App Store copy, against every other process of
// this program in the same home (two windows, a window and the development server): the lock lasts
// while the answered descriptor stays open. Held by another's install or copy, the error's code is
// kLockHeld and its message kStoreBusyCause, at once; held by a tidy, waits for it (with `sleep`,
// for a minute at most). No home folder (and so no B), an empty descriptor.
Result<UniqueFd> lock_runtime_store(const Paths& paths, const Sleeper& sleep);

// Whether another holds the store's lock (an install, a copy or a tidy, in this process or
// another): asked without taking it, so a refusal can stand just as long as its cause.
bool runtime_store_locked(const Paths& paths);

}  // namespace quorvel
