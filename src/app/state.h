// The application state: `state.json` in "{Application Support}/QuorvelManager", the `Manager`
// lock around every reading and change of it in this process (and around what this run's last
// update check learned), and the `manager.json` marker written for the plug-in at every start.
//
// The record is what is on disk now, not what this process loaded: other copies of the program
// (another window, the development server) change it too. So every reading reads state.json again,
// with a plug-in swap that is noted and done applied (see pending_plugin_swap), and every change
// reads it again under the record's lock that all copies take, changes only its own fields and
// writes it whole. Manager's lock is held briefly and never across a download, a request, a child
// process or a timer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform/result.h"

namespace quorvel {

struct AppState {
  std::optional<std::string> installed_plugin_version;
  std::optional<std::string> installed_pro_version;
  std::optional<std::string> eula_accepted_version;
  std::optional<int64_t> eula_accepted_at;
  bool operator==(const AppState&) const = default;
};

// What the last complete update check of this run learned, with the installed versions it asked
// about. It is kept beside the state and not on disk: every status answered later in this run (to
// a page loaded again, after an install that failed) still says what the backend offers for the
// versions installed now.
struct LastCheck {
  std::optional<std::string> asked_plugin_version;
  std::optional<std::string> asked_pro_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> pro_latest_version;
  std::optional<std::string> update_message;  // set when a plug-in update was found
  std::optional<std::string> runtime_offer;
  std::optional<std::string> models_offer;
  // What was installed when the offers were weighed: an install since then brought what was
  // offered then, or newer.
  std::optional<std::string> runtime_at_check;
  std::optional<std::string> models_at_check;
};

// What a change does with a noted plug-in swap that it finds (see pending_plugin_swap). A swap
// that is done always has its version written and its note dropped.
enum class NotedSwap {
  // A note whose swap has not happened is dropped only while no plug-in install runs: it may be
  // that install's own, about to swap. One whose place is empty and set aside stays.
  Settle,
  // The plug-in install that holds the install lock, having failed: its own note whose swap has
  // not happened goes.
  SettleOwn,
  // The plug-in install that holds the install lock, its swap ended (recorded now, or about to be
  // noted anew): the note goes whatever it says.
  End,
};

class Manager {
 public:
  Manager() = default;

  // The record as it is on disk (read_record), read when the guard is made, with this process's
  // other readers and writers locked out for as long as the guard lives.
  class Guard {
   public:
    const AppState& operator*() const { return state_; }
    const AppState* operator->() const { return &state_; }
    std::optional<LastCheck>& last_check() { return manager_.last_check_; }

    // Changes the record: under the lock of the record that every running copy of the program
    // takes, reads state.json again, settles a noted plug-in swap as `swap` says, applies `change`
    // and writes state.json whole when anything changed; then drops the note it settled, and
    // `then` runs, still under that lock. The guard reads the record again afterwards, whatever
    // the outcome. The error is the first that stopped it: the lock not had, the write, `then`'s.
    Result<void> update(const std::function<void(AppState&)>& change,
                        NotedSwap swap = NotedSwap::Settle,
                        const std::function<Result<void>()>& then = {});

    // Keeps a change whose update failed for the rest of this run: every reading applies it, and
    // the next update that writes the record carries it. For the user's own answers (the
    // agreement), which must not be asked again because the disk would not take them; an
    // installed version is never kept so, since its note says what is in place.
    void keep_unsaved(std::function<void(AppState&)> change);

   private:
    friend class Manager;
    Guard(Manager& manager, const Paths& paths);
    void reread();
    Manager& manager_;
    std::unique_lock<std::mutex> lock_;
    Paths paths_;
    AppState state_;
  };
  Guard lock(const Paths& paths) { return Guard(*this, paths); }

 private:
  std::mutex mutex_;
  std::optional<LastCheck> last_check_;
  std::function<void(AppState&)> unsaved_;
};

// The record of what is installed and accepted, as it is on disk now: state.json, with the version
// of a noted plug-in swap that is done (pending_plugin_swap) in place of the one it records.
AppState read_record(const Paths& paths);

// The name of the record's lock file in the manager's folder (lock_manager_record).
inline constexpr const char* kRecordLockName = "state.lock";

// Removes what writes of state.json and of the plug-in swap note that a kill cut short left beside
// them (their temporary siblings, this user's own plain files), under the record's lock. Makes
// nothing, and takes the lock only when there is something to remove. For start-up.
void remove_record_leftovers(const Paths& paths);

// {Application Support}/QuorvelManager/state.json; without a home folder
// "QuorvelManager/state.json" relative to the working directory.
std::filesystem::path state_path(const Paths& paths);

// Reads `state.json` strictly; anything but a well-formed stored form reads as the empty state. The
// file only: the record is read_record.
AppState load_state(const Paths& paths);
AppState parse_state(std::string_view bytes);

// The stored form: pretty JSON, the four keys in order, null for empty fields, no final line
// break. Written through a temporary sibling, so a failed write leaves the old file whole. Only
// Manager::Guard::update writes it, under the record's lock.
std::string serialize_state(const AppState& state);
Result<void> save_state(const Paths& paths, const AppState& state);

bool eula_accepted(const AppState& state);

// "/Library/Application Support/Quorvel", under the paths' root.
std::filesystem::path system_data_dir(const Paths& paths);

// {Application Support}/Quorvel: the marker's folder, which also holds the runtime folder.
std::optional<std::filesystem::path> user_data_dir(const Paths& paths);

// Rewrites `manager.json` for the plug-in; every failure is swallowed.
void write_manager_marker(const Paths& paths, int64_t now);
std::string manager_marker_json(int64_t now);

}  // namespace quorvel
