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

// The state with nothing to do.
inline constexpr const char* kInstalledState = "installed";
inline constexpr const char* kReadyMessage = "The plug-in is installed and ready to use.";
// With no plug-in recorded the ready sentence would be false; this one says how to get it.
inline constexpr const char* kNotInstalledMessage =
    "Quorvel isn't installed yet. Click \"Check for updates\" to get it.";
// A plug-in recorded as installed whose bundle has gone from the plug-ins folder.
inline constexpr const char* kPluginGoneMessage =
    "Quorvel is no longer in the OFX plug-ins folder. Click \"Check for updates\" to install it "
    "again.";
// The Pro plug-in recorded, its bundle gone, while the plain plug-in's is still there: the update
// check offers the Pro plug-in again.
inline constexpr const char* kProGoneMessage =
    "Quorvel Pro is no longer in the OFX plug-ins folder. Click \"Check for updates\" to install "
    "it again.";

// The plug-in versions the state records, each while its own bundle is installed: the plain
// version while "Quorvel.ofx.bundle" is in the plug-ins folder, the Pro version while
// "QuorvelPro.ofx.bundle" is. The card, the update check, what it found and the report speak of
// these; the state keeps what it recorded.
struct InstalledPlugin {
  std::optional<std::string> plugin_version;
  std::optional<std::string> pro_version;
  bool pro_gone = false;    // a Pro version is recorded, but its bundle is not there
  bool plain_gone = false;  // the same for the plain plug-in
};
InstalledPlugin installed_plugin(const AppState& state, const Paths& paths);

// The caller holds the Manager lock (`state` is the locked record). Reads the runtime folder and
// the runtime-message slot; never fails and never waits on the network or a child.
StatusView build_status(const AppState& state, const Services& services);

// Compact JSON, the twelve keys in order, null for an empty optional; then `check_error` when set.
std::string serialize_status(const StatusView& status);

// The name under which the Ombrine panel's last answer is kept (RunningJob), standing while the
// runtime it was made against is in place.
inline constexpr const char* kOmbrinePanelAnswer = "ombrine";

// Completes a status with what this run knows beyond the state and the store: the last update
// check's plug-in answers (only while `plugin_answers_hold`: the installed plug-in versions are
// the ones it asked about), the runtime and models it found offered (weighed against what is
// installed now, whatever plug-in is installed), and, with a plug-in installed, whether the
// runtime's set-up is unfinished; then the state and sentence that follow. The set-up is
// unfinished while the last runtime install's failure stands, and while no runtime is installed
// and nothing learned in this run says that none is needed: the backend answered that none is
// published for this computer, or the Ombrine panel's last answer found Ombrine ready. An update's
// sentence promises the runtime only when the check found it offered.
void complete_status(StatusView& status, const std::optional<LastCheck>& check,
                     bool plugin_answers_hold, const Services& services);

// The status built from the locked state, completed with the run's last update check.
StatusView status_with_last_check(Manager::Guard& state, const Services& services);

// Locks the Manager, builds the status with the last check, unlocks.
StatusView current_status(Manager& manager, const Services& services);

}  // namespace quorvel
