#include "app/state.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "platform/files.h"

namespace quorvel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kStateKeys = {
    "installed_plugin_version", "installed_pro_version", "eula_accepted_version",
    "eula_accepted_at"};

bool read_text_field(const json& value, std::optional<std::string>& field) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

// An integer written without fraction or exponent that fits a signed 64-bit number.
bool read_seconds_field(const json& value, std::optional<int64_t>& field) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    field = static_cast<int64_t>(number);
    return true;
  }
  if (!value.is_number_integer()) return false;
  field = value.get<int64_t>();
  return true;
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::filesystem::path state_path(const Paths& paths) {
  auto support = paths.app_support();
  std::filesystem::path base = support ? *support : std::filesystem::path(".");
  return base / "QuorvelManager" / "state.json";
}

AppState parse_state(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the stored form never has one.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {};

  bool duplicate = false;
  std::array<bool, kStateKeys.size()> seen{};
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < kStateKeys.size(); ++i) {
        if (key == kStateKeys[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
      }
    }
    return true;
  };
  json document = json::parse(bytes.begin(), bytes.end(), watch_keys, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate || !document.is_object()) return {};

  AppState state;
  bool ok = true;
  for (const auto& [key, value] : document.items()) {
    if (key == "installed_plugin_version")
      ok = ok && read_text_field(value, state.installed_plugin_version);
    else if (key == "installed_pro_version")
      ok = ok && read_text_field(value, state.installed_pro_version);
    else if (key == "eula_accepted_version")
      ok = ok && read_text_field(value, state.eula_accepted_version);
    else if (key == "eula_accepted_at")
      ok = ok && read_seconds_field(value, state.eula_accepted_at);
  }
  return ok ? state : AppState{};
}

AppState load_state(const Paths& paths) {
  auto bytes = read_file(state_path(paths));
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
