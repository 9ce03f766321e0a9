// The commands the page may call, with their page arguments and kinds.
#include "app/commands.h"
#include "app/install_commands.h"
#include "app/legal_commands.h"
#include "app/link_commands.h"
#include "app/report_commands.h"
#include "app/runtime_commands.h"
#include "app/status.h"
#include "app/update_commands.h"

namespace quorvel {

namespace {

using nlohmann::json;

Answer cmd_status(CommandContext& context, const json&) {
  return Answer::value(serialize_status(current_status(context.manager, context.services)));
}

constexpr auto kShort = CommandKind::Short;
constexpr auto kLong = CommandKind::Long;
constexpr auto kText = ArgType::Text;
constexpr auto kBool = ArgType::Bool;

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"cmd_status", kShort, {}, cmd_status},
      {"cmd_legal", kShort, {}, cmd_legal},
      {"cmd_accept_eula", kShort, {}, cmd_accept_eula},
      {"cmd_open_external", kShort, {{"url", kText}}, cmd_open_external},
      {"cmd_launch_flags", kShort, {}, cmd_launch_flags},
      {"cmd_repair_bundle", kShort, {}, cmd_repair_bundle},
      {"cmd_report_preview", kShort, {{"includeDiagnostics", kBool}}, cmd_report_preview},
      {"cmd_check_update", kLong, {}, cmd_check_update},
      {"cmd_check_manager_update", kLong, {}, cmd_check_manager_update},
      {"cmd_install_manager_update", kLong, {}, cmd_install_manager_update},
      {"cmd_install_or_update", kLong, {}, one_install_at_a_time<"cmd_install_or_update", cmd_install_or_update>},
      {"cmd_install_runtime", kLong, {}, one_install_at_a_time<"cmd_install_runtime", cmd_install_runtime>},
      {"cmd_check_ombrine", kLong, {}, cmd_check_ombrine},
      {"cmd_fix_ombrine", kLong, {}, one_install_at_a_time<"cmd_fix_ombrine", cmd_fix_ombrine>},
      {"cmd_report_send", kLong, {{"message", kText}, {"email", kText}, {"includeDiagnostics", kBool}}, cmd_report_send},
      {"cmd_report_save", kLong, {{"message", kText}, {"email", kText}, {"includeDiagnostics", kBool}}, cmd_report_save},
      // Not an action of its own: a page loaded while an install runs learns of it here.
      {"cmd_running_job", kShort, {}, cmd_running_job},
      // What the page's message line shows after an action outside a job, for the same.
      {"cmd_keep_message", kShort, {{"text", kText}, {"kind", kText}}, cmd_keep_message},
  };
  return table;
}

}  // namespace quorvel
