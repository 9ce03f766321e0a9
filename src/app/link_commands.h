// Outside links, the launch flags and the start-up bundle repair: the page's short commands that
// reach past the window.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"

namespace quorvel {

inline constexpr const char* kRefuseNonWebLink = "Refusing to open a non-web link.";

// True for the only addresses handed to the browser: those that begin, byte for byte, with
// "https://" or "http://".
bool is_web_address(std::string_view url);

struct LaunchFlags {
  bool report = false;  // launched to file a problem report
};

// `args` are the process's arguments, the program's own path first (never looked at).
LaunchFlags launch_flags(const std::vector<std::string>& args);
std::string serialize_launch_flags(const LaunchFlags& flags);

Answer cmd_open_external(CommandContext& context, const nlohmann::json& args);
Answer cmd_launch_flags(CommandContext& context, const nlohmann::json& args);
Answer cmd_repair_bundle(CommandContext& context, const nlohmann::json& args);

}  // namespace quorvel
