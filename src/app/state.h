// The application state: `state.json` in "{Application Support}/QuorvelManager", the `Manager`
// lock around it (and around what this run's last update check learned), and the `manager.json`
// marker written for the plug-in at every start.
// Every reader or writer of AppState goes through Manager's lock, held briefly and never across a
// download, a request, a child process or a timer.
#pragma once

#include <cstdint>
#include <filesystem>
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

class Manager {
 public:
  explicit Manager(AppState state = {}) : state_(std::move(state)) {}

  // The state, locked for as long as the guard lives.
  class Guard {
   public:
    AppState& operator*() { return manager_.state_; }
    AppState* operator->() { return &manager_.state_; }
    std::optional<LastCheck>& last_check() { return manager_.last_check_; }

   private:
    friend class Manager;
    explicit Guard(Manager& manager) : manager_(manager), lock_(manager.mutex_) {}
    Manager& manager_;
    std::lock_guard<std::mutex> lock_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  AppState state_;
  std::optional<LastCheck> last_check_;
};

// {Application Support}/QuorvelManager/state.json; without a home folder
// "QuorvelManager/state.json" relative to the working directory.
std::filesystem::path state_path(const Paths& paths);

// Reads `state.json` strictly; anything but a well-formed stored form reads as the empty state.
AppState load_state(const Paths& paths);
AppState parse_state(std::string_view bytes);

// The stored form: pretty JSON, the four keys in order, null for empty fields, no final line
// break. Written through a temporary sibling, so a failed write leaves the old file whole.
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
