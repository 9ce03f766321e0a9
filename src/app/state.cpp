#include "app/state.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/state_reader.h"
#include "platform/files.h"

namespace quorvel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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
  return stored.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<void> save_state(const Paths& paths, const AppState& state) {
  auto path = state_path(paths);
  if (path.has_parent_path()) {
    if (auto made = create_dirs(path.parent_path()); !made) return made;
  }
  return write_file_atomic(path, serialize_state(state));
}

bool eula_accepted(const AppState& state) {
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
