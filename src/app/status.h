// The status record the page draws its card from.
#pragma once

#include <optional>
#include <string>

#include "app/state.h"
#include "platform/services.h"

namespace quorvel {

struct StatusView {
  std::string state;  // "installed", "update" or "action_needed"
  std::string message;
  std::optional<std::string> plugin_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> pro_version;
  std::optional<std::string> pro_latest_version;
  std::string app_version;
  bool eula_accepted = false;
  std::string eula_version;
  std::optional<std::string> runtime_version;
  bool runtime_needed = false;
  std::optional<std::string> runtime_message;
  // Only an update check whose plug-in question got no answer sets this: the sentence a check the
  // user asked for shows instead of the status. Written after the twelve keys, and only when set.
  std::optional<std::string> check_error;
};

inline constexpr const char* kReadyMessage = "The plug-in is installed and ready to use.";
// With no plug-in recorded the ready sentence would be false; this one says how to get it.
inline constexpr const char* kNotInstalledMessage =
    "Quorvel isn't installed yet. Click \"Check for updates\" to get it.";

// The caller holds the Manager lock (`state` is the locked record). Reads the runtime folder and
// the runtime-message slot; never fails and never waits on the network or a child.
StatusView build_status(const AppState& state, const Services& services);

// Compact JSON, the twelve keys in order, null for an empty optional; then `check_error` when set.
std::string serialize_status(const StatusView& status);

// Completes a status with what an update check learned: the latest versions, whether the runtime
// or the models must still be installed (against what is installed now), and the state and
// sentence that follow.
void complete_status(StatusView& status, const LastCheck& check, const Paths& paths);

// The status built from the locked state, completed by the run's last update check when that
// check asked about the plug-in versions installed now (an install since then makes its plug-in
// answers stale).
StatusView status_with_last_check(Manager::Guard& state, const Services& services);

// Locks the Manager, builds the status with the last check, unlocks.
StatusView current_status(Manager& manager, const Services& services);

}  // namespace quorvel
