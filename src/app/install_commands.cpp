#include "app/install_commands.h"

#include "api/client.h"
#include "app/status.h"
#include "build_settings.h"
#include "install/install_error.h"
#include "install/ofx_cache.h"
#include "ombrine/ombrine_check.h"
#include "runtime/app_store_copy.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_install.h"
#include "runtime/runtime_offers.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr const char* kUpToDate = "Up to date.";
constexpr const char* kOmbrineReady = "Ombrine is ready.";
constexpr const char* kCheckingOmbrine = "Checking Ombrine\u2026";
constexpr const char* kFixFailedStart = "Couldn't set up Ombrine: ";

void record_pro_version(Manager& manager, const Paths& paths, const std::string& version) {
  auto state = manager.lock();
  state->installed_pro_version = version;
  (void)save_state(paths, *state);  // the version stays set in memory either way
}

// What to do by hand, said after the sentence that tells why it is needed.
std::string ombrine_setup_by_hand() {
  return std::string("Install Python 3.12 or newer from ") + build::kPythonSite +
         ", then run: python3 -m pip install numpy opencv-python scipy pillow - and click Check "
         "Ombrine. Step by step: " +
         build::kOmbrineHelpUrl;
}

}  // namespace

PluginInstallOptions plugin_install_options(Manager& manager, Services& services) {
  PluginInstallOptions options;
  options.record_version = [&manager, &services](const std::string& version) {
    record_pro_version(manager, services.paths, version);
  };
  return options;
}

Answer cmd_install_or_update(CommandContext& context, const json&) {
  Services& services = context.services;
  ensure_runtime(services);
  auto plugin = install_plugin_bundle(services, plugin_install_options(context.manager, services));
  if (!plugin) return Answer::failure(plugin.error().message);
  (void)clear_ofx_plugin_cache(services.paths);
  services.emit_step("done", "ok", kUpToDate);
  return Answer::value(serialize_status(current_status(context.manager, services)));
}

Answer run_as_job(CommandContext& context, std::string_view command, CommandBody body,
                  const json& args) {
  Services& services = context.services;
  uint64_t number = services.running_job.begin(std::string(command));
  Answer answer = run_body(body, context, args);
  services.running_job.end();
  nlohmann::ordered_json end;
  end["job"] = number;
  end["command"] = command;
  end["ok"] = answer.ok;
  auto parsed = nlohmann::ordered_json::parse(answer.json, nullptr, false);
  end["answer"] = parsed.is_discarded() ? nlohmann::ordered_json(answer.json) : parsed;
  try {
    services.events->emit(
        "job", end.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (...) {
    // An end that cannot be delivered is dropped, like a step.
  }
  return answer;
}

Answer cmd_running_job(CommandContext& context, const json&) {
  auto job = context.services.running_job.view();
  if (!job) return Answer::null();
  nlohmann::ordered_json out;
  out["job"] = job->number;
  out["command"] = job->command;
  out["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : job->steps) {
    out["steps"].push_back(
        {{"name", step.name}, {"status", step.status}, {"message", step.message}});
  }
  return Answer::value(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Answer cmd_check_ombrine(CommandContext& context, const json&) {
  return Answer::value(serialize_check_result(run_ombrine_check(context.services.paths)));
}

std::string ombrine_setup_instruction() {
  return "The Quorvel runtime is not available for this computer yet. " + ombrine_setup_by_hand();
}

Answer cmd_fix_ombrine(CommandContext& context, const json&) {
  Services& services = context.services;
  // A question that went unanswered says nothing about this computer, so it is not told that no
  // runtime exists for it; but the set-up by hand works offline too, and offline is when it helps.
  auto [latest, failure] = ask_runtime_offer(services);
  if (failure) {
    return Answer::failure(kFixFailedStart + failed_call_reason(*failure) + " " +
                           ombrine_setup_by_hand());
  }
  if (!latest) return Answer::failure(ombrine_setup_instruction());
  bool force = installed_runtime_version(services.paths) == latest;
  install_runtime(services, runtime_step_reporter(services), force);
  if (auto message = read_runtime_message(services)) return Answer::failure(*message);
  setup_app_store_runtime(services, runtime_step_reporter(services));
  services.emit_step("runtime", "running", kCheckingOmbrine);
  CheckResult result = run_ombrine_check(services.paths);
  if (result.state == "ready") services.emit_step("done", "ok", kOmbrineReady);
  return Answer::value(serialize_check_result(result));
}

}  // namespace quorvel
