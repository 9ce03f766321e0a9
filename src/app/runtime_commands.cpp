#include "app/runtime_commands.h"

#include "app/status.h"

namespace quorvel {

Answer install_runtime_command(CommandContext& context, const RuntimeInstallOptions& options) {
  ensure_runtime(context.services, options);
  auto state = context.manager.lock();
  StatusView status = build_status(*state, context.services);
  // A run that found no release and no runtime on disk leaves a message too, so "ready" is never
  // claimed without a runtime.
  if (!status.runtime_message && status.runtime_version) {
    context.services.emit_step("done", "ok", "Ombrine is ready.");
  }
  return Answer::value(serialize_status(status));
}

Answer cmd_install_runtime(CommandContext& context, const nlohmann::json&) {
  return install_runtime_command(context, {});
}

}  // namespace quorvel
