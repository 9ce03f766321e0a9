#include "app/runtime_commands.h"

#include "app/install_commands.h"
#include "app/status.h"

namespace quorvel {

Answer install_runtime_command(CommandContext& context, const RuntimeInstallOptions& options) {
  const bool runtime_well = ensure_runtime(context.services, options);
  auto state = context.manager.lock(context.services.paths);
  StatusView status = status_with_last_check(state, context.services);
  // "Ready" is never claimed without a runtime. A run that could not reach the backend leaves its
  // message in the slot; one that heard no runtime is published for this computer has emptied it,
  // and the user who asked to finish the set-up is told what to do by hand instead. A
  // system copy that could not be made has said so in its step, which stays the last word.
  if (!status.runtime_version) {
    if (!status.runtime_message) status.runtime_message = ombrine_setup_instruction();
  } else if (runtime_well && !status.runtime_message) {
    context.services.emit_step("done", "ok", "Ombrine is ready.");
  }
  return Answer::value(serialize_status(status));
}

Answer cmd_install_runtime(CommandContext& context, const nlohmann::json&) {
  return install_runtime_command(context, {});
}

}  // namespace quorvel
