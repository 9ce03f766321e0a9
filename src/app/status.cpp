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

StatusView current_status(Manager& manager, const Services& services) {
  auto state = manager.lock();
  return build_status(*state, services);
}

}  // namespace quorvel
