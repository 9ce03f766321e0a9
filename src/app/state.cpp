/*
 * Keeps the install-and-agreement record in state.json. A Guard holds the Manager's mutex and
 * rereads the file, laying a done plug-in swap and any kept-unsaved change over it. update repeats
 * that under the cross-process record lock, writes only on a difference, settles the swap note and
 * runs its follow-up. Start-up helpers clear the temporaries of killed writes and write
 * manager.json.
 */
#include "app/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/state_reader.h"
#include "install/plugin_install.h"
#include "platform/files.h"
#include "platform/manager_lock.h"

namespace quorvel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Empty optionals are stored as JSON null, so every key is always present in the file.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::filesystem::path state_path(const Paths& paths) {
  auto own = paths.manager_support();
  std::filesystem::path base = own ? *own : std::filesystem::path(".") / "QuorvelManager";
  return base / "state.json";
}

AppState parse_state(std::string_view bytes) {
  // Whatever read_stored_state rejects becomes a default AppState with every field empty. A
  // damaged file therefore reads as nothing installed and the agreement not accepted.
  return read_stored_state(bytes).value_or(AppState{});
}

AppState load_state(const Paths& paths) {
  auto bytes = read_small_file(state_path(paths));
  if (!bytes) return {};
  return parse_state(*bytes);
}

std::string serialize_state(const AppState& state) {
  ordered_json stored;
  stored["installed_plugin_version"] = optional_text(state.installed_plugin_version);
  stored["installed_pro_version"] = optional_text(state.installed_pro_version);
  stored["eula_accepted_version"] = optional_text(state.eula_accepted_version);
  stored["eula_accepted_at"] =
      state.eula_accepted_at ? json(*state.eula_accepted_at) : json(nullptr);
  // The dump uses an indent of 2 and keeps non-ASCII text as it is. Invalid UTF-8 is replaced
  // instead of throwing, so a stray byte in a version cannot stop the write.
  return stored.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<void> save_state(const Paths& paths, const AppState& state) {
  auto path = state_path(paths);
  if (path.has_parent_path()) {
    if (auto made = create_dirs(path.parent_path()); !made) return made;
  }
  return write_file_atomic(path, serialize_state(state));
}

namespace {

void apply_swap(AppState& state, const PendingPluginSwap& swap) {
  state.installed_pro_version = swap.version;
}

// Whether a change drops the note it found.
bool note_goes(const PendingPluginSwap& swap, NotedSwap how, const Paths& paths) {
  // Traced case by case: End or a done swap always drops the note, and Unsettled always keeps it.
  // Any other outcome drops it for SettleOwn, and for Settle only when plugin_install_running
  // reports no install.
  if (how == NotedSwap::End || swap.outcome == SwapOutcome::Done) return true;
  if (swap.outcome == SwapOutcome::Unsettled) return false;
  return how == NotedSwap::SettleOwn || !plugin_install_running(paths);
}

}  // namespace

AppState read_record(const Paths& paths) {
  // The note before the file: a change writes the file before it drops the note, so whatever this
  // reading meets, it misses neither.
  auto swap = pending_plugin_swap(paths);
  AppState state = load_state(paths);
  if (swap && swap->outcome == SwapOutcome::Done) apply_swap(state, *swap);
  return state;
}

Manager::Guard::Guard(Manager& manager, const Paths& paths)
    : manager_(manager), lock_(manager.mutex_), paths_(paths) {
  // Members initialize in declaration order, so the mutex is already held and paths_ already set
  // before this first read.
  reread();
}

void Manager::Guard::reread() {
  state_ = read_record(paths_);
  // The kept change is laid over every reading, so an acceptance the disk refused still shows for
  // the rest of the run.
  if (manager_.unsaved_) manager_.unsaved_(state_);
}

void Manager::Guard::keep_unsaved(std::function<void(AppState&)> change) {
  manager_.unsaved_ = std::move(change);
  reread();
}

Result<void> Manager::Guard::update(const std::function<void(AppState&)>& change, NotedSwap swap,
                                    const std::function<Result<void>()>& then) {
  // Nothing to change and nothing to settle: not even the record's folder is made.
  if (!change && !then && !manager_.unsaved_ && !pending_plugin_swap(paths_)) {
    reread();
    return success();
  }
  Result<void> outcome = [&]() -> Result<void> {
    auto record_lock = lock_manager_record(paths_, kRecordLockName);
    if (!record_lock) return record_lock.error();
    const AppState stored = load_state(paths_);
    AppState changed = stored;
    auto noted = pending_plugin_swap(paths_);
    if (noted && noted->outcome == SwapOutcome::Done) apply_swap(changed, *noted);
    if (manager_.unsaved_) manager_.unsaved_(changed);
    if (change) change(changed);
    // AppState's defaulted == compares all four fields, so an identical result writes nothing.
    if (changed != stored) {
      if (auto saved = save_state(paths_, changed); !saved) return saved;
    }
    // Reached only when the save succeeded or was not needed; a failed save returns above and the
    // kept change stays.
    manager_.unsaved_ = {};
    // A note that cannot be dropped says no more than the record now does, or is written over by
    // the next install's.
    if (noted && note_goes(*noted, swap, paths_)) (void)remove_plugin_swap_note(paths_);
    // then runs before record_lock's destructor, so it is still under the cross-process lock.
    return then ? then() : success();
  }();
  reread();
  return outcome;
}

void remove_record_leftovers(const Paths& paths) {
  auto folder = paths.manager_support();
  if (!folder) return;
  auto left = [](const fs::path& path, const std::string& name) {
    struct stat info {};
    // lstat does not follow links, so only a regular file owned by the effective user, with a
    // matching temporary name, counts.
    return (is_unique_name(name, "state.json.tmp-") ||
            is_unique_name(name, std::string(kPluginSwapNoteName) + ".tmp-")) &&
           ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  };
  auto names = names_in(*folder);
  // The first scan runs without the lock, so a start with no leftovers never takes the record's
  // lock.
  if (!names || std::none_of(names->begin(), names->end(),
                             [&](const std::string& name) { return left(*folder / name, name); })) {
    return;
  }
  // Both are written only under the record's lock, so while it is held none of them is being
  // written: each is what a killed write left.
  auto record_lock = lock_manager_record(paths, kRecordLockName);
  if (!record_lock) return;
  remove_entries_if(*folder, left);
}

bool eula_accepted(const AppState& state) {
  // A missing acceptance or any other version compares unequal, so the agreement is asked for
  // again whenever kEulaVersion changes.
  return state.eula_accepted_version == std::string(config::kEulaVersion);
}

std::filesystem::path system_data_dir(const Paths& paths) {
  return paths.system("/Library/Application Support/Quorvel");
}

std::optional<std::filesystem::path> user_data_dir(const Paths& paths) {
  auto support = paths.app_support();
  if (!support) return std::nullopt;
  return *support / "Quorvel";
}

std::string manager_marker_json(int64_t now) {
  ordered_json marker;
  marker["ombrine_check"] = true;
  marker["schema"] = 1;
  marker["version"] = config::kAppVersion;
  marker["written_at"] = now;
  return marker.dump();
}

void write_manager_marker(const Paths& paths, int64_t now) {
  auto folder = user_data_dir(paths);
  if (!folder) return;
  (void)create_dirs(*folder);
  (void)write_file_atomic(*folder / "manager.json", manager_marker_json(now));
}

}  // namespace quorvel
