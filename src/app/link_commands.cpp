/*
 * Handles the page's commands that reach outside the window: a web link for the browser, the
 * report launch flag and the bundle repair. Flags are worked out from the stored process arguments
 * on each request and answered as compact JSON.
 */
#include "app/link_commands.h"

#include "app/bundle_repair.h"
#include "install/ofx_cache.h"
#include "platform/opener.h"
#include "platform/text.h"

namespace quorvel {

namespace {

constexpr std::string_view kReportSwitch = "--report";
constexpr std::string_view kReportAddress = "quorvel://report";

bool asks_for_report(std::string_view argument) {
  std::string folded = ascii_lowercase(argument);
  return folded == kReportSwitch || starts_with(folded, kReportAddress);
}

}  // namespace

bool is_web_address(std::string_view url) {
  return starts_with(url, "https://") || starts_with(url, "http://");
}

LaunchFlags launch_flags(const std::vector<std::string>& args) {
  LaunchFlags flags;
  // Starts at 1 to skip the program's path, and stops at the first argument that asks for a
  // report.
  for (size_t i = 1; i < args.size() && !flags.report; ++i) {
    flags.report = asks_for_report(args[i]);
  }
  return flags;
}

std::string serialize_launch_flags(const LaunchFlags& flags) {
  return nlohmann::ordered_json{{"report", flags.report}}.dump();
}

Answer cmd_open_external(CommandContext&, const nlohmann::json& args) {
  const auto& url = args.at("url").get_ref<const std::string&>();
  if (!is_web_address(url)) return Answer::failure(kRefuseNonWebLink);
  if (auto opened = open_target(url); !opened) return Answer::failure(opened.error().message);
  return Answer::null();
}

Answer cmd_launch_flags(CommandContext& context, const nlohmann::json&) {
  return Answer::value(serialize_launch_flags(launch_flags(context.services.launch_args)));
}

Answer cmd_repair_bundle(CommandContext& context, const nlohmann::json&) {
  const Paths& paths = context.services.paths;
  bool repaired = repair_bundle(paths, [&paths] { return clear_ofx_plugin_cache(paths); });
  return Answer::value(repaired ? "true" : "false");
}

}  // namespace quorvel
