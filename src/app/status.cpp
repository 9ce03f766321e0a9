#include "app/status.h"

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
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

StatusView build_status(const AppState& state, const Services& services) {
  StatusView status;
  status.state = "installed";
  status.message = recorded(state.installed_plugin_version) || recorded(state.installed_pro_version)
                       ? kReadyMessage
                       : kNotInstalledMessage;
  status.plugin_version = state.installed_plugin_version;
  status.pro_version = state.installed_pro_version;
  status.app_version = config::kAppVersion;
  status.eula_accepted = eula_accepted(state);
  status.eula_version = config::kEulaVersion;
  status.runtime_version = installed_runtime_version(services.paths);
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
  if (status.check_error) out["check_error"] = *status.check_error;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void complete_status(StatusView& status, const LastCheck& check, const Paths& paths) {
  status.latest_version = check.latest_version;
  status.pro_latest_version = check.pro_latest_version;
  bool runtime_due = installed_runtime_version(paths) == check.runtime_at_check &&
                     runtime_needs_install(paths, check.runtime_offer);
  bool models_due = check.runtime_offer &&
                    installed_models_version(paths) == check.models_at_check &&
                    models_need_install(paths, check.models_offer);
  status.runtime_needed = runtime_due || models_due;
  if (check.update_message) {
    status.state = kUpdateState;
    status.message = *check.update_message;
    if (status.runtime_needed) status.message += kRuntimeTooSuffix;
  } else if (status.runtime_needed && status.state == "installed") {
    status.state = kActionNeededState;
    status.message = kSetupMessage;
  }
}

StatusView status_with_last_check(Manager::Guard& state, const Services& services) {
  StatusView status = build_status(*state, services);
  const auto& check = state.last_check();
  if (check && check->asked_plugin_version == state->installed_plugin_version &&
      check->asked_pro_version == state->installed_pro_version) {
    complete_status(status, *check, services.paths);
  }
  return status;
}

StatusView current_status(Manager& manager, const Services& services) {
  auto state = manager.lock();
  return status_with_last_check(state, services);
}

}  // namespace quorvel
