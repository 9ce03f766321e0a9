/*
 * Builds the StatusView record the page draws its card from and turns it into JSON. build_status
 * reads the locked AppState and what is on disk (plug-in bundles, runtime version, runtime
 * message) and gives the "installed" state with a plug-in sentence. complete_status then adds the
 * last update check: it switches to "update" when that check left an update message whose plug-in
 * answers still hold. Otherwise it switches to "action_needed" when the runtime is needed.
 * status_with_last_check and current_status combine both steps under the Manager lock, and
 * serialize_status writes a fixed key order.
 */
#include "app/status.h"

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "install/ofx_cache.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An empty optional becomes JSON null rather than a missing key, which keeps the key set fixed.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The page reads an empty version as none too.
bool recorded(const std::optional<std::string>& version) { return version && !version->empty(); }

constexpr const char* kUpdateState = "update";
constexpr const char* kActionNeededState = "action_needed";
constexpr const char* kSetupMessage =
    "Finish setup: Ombrine needs the Quorvel runtime (a one-time download of about 100 MB, no "
    "admin needed).";
constexpr const char* kRuntimeTooSuffix = " Ombrine's runtime will be installed too.";

}  // namespace

InstalledPlugin installed_plugin(const AppState& state, const Paths& paths) {
  InstalledPlugin plugin;
  // A recorded version counts only while its bundle directory exists. Otherwise the gone flag is
  // set and the version stays empty, so later comparisons treat that plug-in as not installed.
  if (recorded(state.installed_plugin_version)) {
    if (bundle_in_place(paths, kPlainBundleName)) {
      plugin.plugin_version = state.installed_plugin_version;
    } else {
      plugin.plain_gone = true;
    }
  }
  if (recorded(state.installed_pro_version)) {
    if (bundle_in_place(paths, kProBundleName)) {
      plugin.pro_version = state.installed_pro_version;
    } else {
      plugin.pro_gone = true;
    }
  }
  return plugin;
}

namespace {

// With one of two recorded bundles gone, the card speaks of the Pro plug-in, which this program
// installs: it is ready while its bundle is there, and offered again while only the plain one is.
std::string plugin_sentence(const InstalledPlugin& plugin) {
  // Example: plain in place and Pro recorded but gone gives kProGoneMessage; plain gone and Pro in
  // place gives kReadyMessage; neither recorded gives kNotInstalledMessage.
  bool any_in_place = recorded(plugin.plugin_version) || recorded(plugin.pro_version);
  if (!any_in_place) {
    return plugin.pro_gone || plugin.plain_gone ? kPluginGoneMessage : kNotInstalledMessage;
  }
  return plugin.pro_gone ? kProGoneMessage : kReadyMessage;
}

}  // namespace

StatusView build_status(const AppState& state, const Services& services) {
  InstalledPlugin plugin = installed_plugin(state, services.paths);
  StatusView status;
  status.state = kInstalledState;
  status.message = plugin_sentence(plugin);
  status.plugin_version = plugin.plugin_version;
  status.pro_version = plugin.pro_version;
  status.app_version = config::kAppVersion;
  status.eula_accepted = eula_accepted(state);
  status.eula_version = config::kEulaVersion;
  status.runtime_version = installed_runtime_version(services.paths);
  // Left false here; complete_status decides it.
  status.runtime_needed = false;
  status.runtime_message = read_runtime_message(services);
  return status;
}

std::string serialize_status(const StatusView& status) {
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["message"] = status.message;
  out["plugin_version"] = optional_text(status.plugin_version);
  out["latest_version"] = optional_text(status.latest_version);
  out["pro_version"] = optional_text(status.pro_version);
  out["pro_latest_version"] = optional_text(status.pro_latest_version);
  out["app_version"] = status.app_version;
  out["eula_accepted"] = status.eula_accepted;
  out["eula_version"] = status.eula_version;
  out["runtime_version"] = optional_text(status.runtime_version);
  out["runtime_needed"] = status.runtime_needed;
  out["runtime_message"] = optional_text(status.runtime_message);
  // Added after the twelve fixed keys, and only when it is set.
  if (status.check_error) out["check_error"] = *status.check_error;
  // Compact output. The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

bool plugin_recorded(const StatusView& status) {
  return recorded(status.plugin_version) || recorded(status.pro_version);
}

// The runtime and models that the check found offered and that are still missing: an install
// since the check brought what was offered then, or newer.
bool offers_due(const LastCheck& check, const Paths& paths) {
  // An offer is due only while the installed version is still the one seen at check time; any
  // install since then retires it. Models also require a runtime offer.
  bool runtime_due = installed_runtime_version(paths) == check.runtime_at_check &&
                     runtime_needs_install(paths, check.runtime_offer);
  bool models_due = check.runtime_offer &&
                    installed_models_version(paths) == check.models_at_check &&
                    models_need_install(paths, check.models_offer);
  return runtime_due || models_due;
}

bool ombrine_found_ready(const Services& services) {
  auto kept = services.running_job.kept_answer(kOmbrinePanelAnswer);
  if (!kept || !kept->ok) return false;
  // Parsing without exceptions yields a discarded value on bad JSON, which is_object() rejects.
  auto result = nlohmann::json::parse(kept->json, nullptr, false);
  if (!result.is_object()) return false;
  auto state = result.find("state");
  return state != result.end() && state->is_string() && *state == "ready";
}

bool runtime_setup_unfinished(const StatusView& status, const Services& services) {
  // Order matters: a standing failure message wins over an installed runtime version.
  if (!plugin_recorded(status)) return false;  // the plug-in comes first
  if (status.runtime_message) return true;
  if (status.runtime_version) return false;
  return services.runtime_release != RuntimeReleaseHeard::NonePublished &&
         !ombrine_found_ready(services);
}

}  // namespace

void complete_status(StatusView& status, const std::optional<LastCheck>& check,
                     bool plugin_answers_hold, const Services& services) {
  std::optional<std::string> update_message;
  // Latest versions and the update message are used only when the answers still hold; the runtime
  // offers below are weighed regardless.
  if (check && plugin_answers_hold) {
    status.latest_version = check->latest_version;
    status.pro_latest_version = check->pro_latest_version;
    update_message = check->update_message;
  }
  bool offered = check && offers_due(*check, services.paths);
  status.runtime_needed = offered || runtime_setup_unfinished(status, services);
  if (update_message) {
    status.state = kUpdateState;
    status.message = *update_message;
    // Only a runtime the check found offered is promised with the update.
    if (offered) status.message += kRuntimeTooSuffix;
  } else if (status.runtime_needed && status.state == kInstalledState) {
    status.state = kActionNeededState;
    status.message = kSetupMessage;
  }
}

StatusView status_with_last_check(Manager::Guard& state, const Services& services) {
  StatusView status = build_status(*state, services);
  const auto& check = state.last_check();
  // The check asked about the plug-in as it was installed then (see installed_plugin).
  bool plugin_answers_hold = check && check->asked_plugin_version == status.plugin_version &&
                             check->asked_pro_version == status.pro_version;
  complete_status(status, check, plugin_answers_hold, services);
  return status;
}

StatusView current_status(Manager& manager, const Services& services) {
  // The guard keeps the lock for as long as state lives, so the status is built entirely under it.
  auto state = manager.lock(services.paths);
  return status_with_last_check(state, services);
}

}  // namespace quorvel
