#include "app/install_commands.h"

#include <functional>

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
#include "runtime/runtime_store.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr const char* kUpToDate = "Up to date.";
constexpr const char* kOmbrineReady = "Ombrine is ready.";
constexpr const char* kCheckingOmbrine = "Checking Ombrine\u2026";
constexpr const char* kFixFailedStart = "Couldn't set up Ombrine: ";
// The plug-in install's step: it reports how it goes, and this command ends it when it fails.
constexpr const char* kPluginStep = "install_pro";
// What the page's message line last showed outside a job is kept under this name.
constexpr const char* kMessageLine = "message";

// What to do by hand, said after the sentence that tells why it is needed.
std::string ombrine_setup_by_hand() {
  return std::string("Install Python 3.12 or newer from ") + build::kPythonSite +
         ", then run: python3 -m pip install numpy opencv-python scipy pillow - and click Check "
         "Ombrine. Step by step: " +
         build::kOmbrineHelpUrl;
}

nlohmann::ordered_json parsed_answer(const std::string& text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json(text) : parsed;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json kept_answer_json(const KeptAnswer& kept) {
  nlohmann::ordered_json out;
  out["number"] = kept.number;
  out["ok"] = kept.ok;
  out["answer"] = parsed_answer(kept.json);
  return out;
}

// The panel draws a fix's answer as it draws a check's, so a page loaded again draws the last; it
// speaks of the files that were in place when the check began (`made_against`: the plug-in's
// solver, the interpreters, runtime.json), and is not drawn again once any of them has changed.
void keep_for_ombrine_panel(Services& services, const Answer& answer,
                            std::function<bool()> made_against) {
  services.running_job.keep_answer(kOmbrinePanelAnswer, answer.ok, answer.json,
                                   std::move(made_against));
}

}  // namespace

PluginInstallOptions plugin_install_options(Manager& manager, Services& services) {
  const Paths& paths = services.paths;
  PluginInstallOptions options;
  // The note of this swap replaces whatever an earlier install left, once that is settled, under
  // the record's lock, so no other copy of the program settles the one while this writes the
  // other.
  options.note_swap = [&manager, &paths](const fs::path& place, const std::string& version) {
    return manager.lock(paths).update(
        {}, NotedSwap::End, [&] { return write_plugin_swap_note(paths, place, version); });
  };
  options.record_version = [&manager, &paths](const std::string& version) {
    return manager.lock(paths).update(
        [&](AppState& record) { record.installed_pro_version = version; }, NotedSwap::End);
  };
  options.settle_swap = [&manager, &paths] {
    (void)manager.lock(paths).update({}, NotedSwap::SettleOwn);
  };
  return options;
}

Answer cmd_install_or_update(CommandContext& context, const json&) {
  Services& services = context.services;
  const bool runtime_well = ensure_runtime(services);
  auto plugin = install_plugin_bundle(services, plugin_install_options(context.manager, services));
  if (!plugin) {
    // A bundle whose version could not be recorded is in place all the same: DaVinci Resolve must
    // not go on loading the old one from its cache.
    if (plugin.error().code == kPluginNotRecorded) (void)clear_ofx_plugin_cache(services.paths);
    // The page showed the step running; it ends here, failed, not left running.
    services.emit_step(kPluginStep, "error", plugin.error().message);
    return Answer::failure(plugin.error().message);
  }
  (void)clear_ofx_plugin_cache(services.paths);
  auto state = context.manager.lock(services.paths);
  StatusView status = status_with_last_check(state, services);
  // "Up to date." only when the card says so and nothing on the way failed: a runtime whose
  // install failed or was refused, a system copy that could not be made, or anything else still
  // to do, is not.
  if (runtime_well && status.state == kInstalledState && !status.runtime_message) {
    services.emit_step("done", "ok", kUpToDate);
  }
  return Answer::value(serialize_status(status));
}

Answer run_as_job(CommandContext& context, std::string_view command, CommandBody body,
                  const json& args) {
  Services& services = context.services;
  uint64_t number = services.running_job.begin(std::string(command));
  Answer answer = run_body(body, context, args);
  services.running_job.end(answer.ok, answer.json);
  nlohmann::ordered_json end;
  end["job"] = number;
  end["command"] = command;
  end["ok"] = answer.ok;
  end["answer"] = parsed_answer(answer.json);
  try {
    services.events->emit("job", dump_json(end));
  } catch (...) {
    // An end that cannot be delivered is dropped, like a step; the page that asks next learns it.
  }
  return answer;
}

Answer cmd_running_job(CommandContext& context, const json&) {
  auto job = context.services.running_job.view();
  auto ombrine = context.services.running_job.kept_answer(kOmbrinePanelAnswer);
  auto line = context.services.running_job.kept_answer(kMessageLine);
  if (!job && !ombrine && !line) return Answer::null();
  nlohmann::ordered_json out;
  out["job"] = job ? nlohmann::ordered_json(job->number) : nullptr;
  out["command"] = job ? nlohmann::ordered_json(job->command) : nullptr;
  out["steps"] = nlohmann::ordered_json::array();
  if (job) {
    for (const auto& step : job->steps) {
      out["steps"].push_back(
          {{"name", step.name}, {"status", step.status}, {"message", step.message}});
    }
  }
  out["end"] = job && job->end ? kept_answer_json(*job->end) : nullptr;
  out["ombrine"] = ombrine ? kept_answer_json(*ombrine) : nullptr;
  out["message"] = line ? kept_answer_json(*line) : nullptr;
  return Answer::value(dump_json(out));
}

namespace {

std::string message_line_json(std::string text, const std::string& kind) {
  nlohmann::ordered_json line;
  line["text"] = std::move(text);
  line["kind"] = kind == "ok" || kind == "err" ? kind : "";
  return dump_json(line);
}

}  // namespace

Answer cmd_keep_message(CommandContext& context, const json& args) {
  context.services.running_job.keep_answer(
      kMessageLine, true,
      message_line_json(args.at("text").get<std::string>(), args.at("kind").get<std::string>()));
  return Answer::null();
}

void clear_kept_message_if(
    Services& services,
    const std::function<bool(const std::string& text, const std::string& kind)>& replaced) {
  auto kept_line_replaced = [&replaced](const KeptAnswer& kept) {
    auto line = json::parse(kept.json, nullptr, false);
    if (!line.is_object()) return false;
    auto text = line.find("text");
    auto kind = line.find("kind");
    return text != line.end() && text->is_string() && kind != line.end() && kind->is_string() &&
           replaced(*text, *kind);
  };
  services.running_job.replace_answer_if(kMessageLine, kept_line_replaced, true,
                                         message_line_json("", ""));
}

Answer cmd_check_ombrine(CommandContext& context, const json&) {
  auto made_against = ombrine_check_inputs_unchanged(context.services.paths);
  Answer answer = Answer::value(serialize_check_result(run_ombrine_check(context.services.paths)));
  keep_for_ombrine_panel(context.services, answer, std::move(made_against));
  return answer;
}

std::string ombrine_setup_instruction() {
  return "The Quorvel runtime is not available for this computer yet. " + ombrine_setup_by_hand();
}

namespace {

// `made_against` is set when the answer's check begins, or its failure is known.
Answer fix_ombrine(CommandContext& context, std::function<bool()>& made_against) {
  Services& services = context.services;
  made_against = ombrine_check_inputs_unchanged(services.paths);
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
  made_against = ombrine_check_inputs_unchanged(services.paths);
  if (auto message = read_runtime_message(services)) return Answer::failure(*message);
  setup_app_store_runtime(services, runtime_step_reporter(services));
  services.emit_step("runtime", "running", kCheckingOmbrine);
  CheckResult result = run_ombrine_check(services.paths);
  if (result.state == "ready") {
    services.emit_step("done", "ok", kOmbrineReady);
  } else {
    // The check ran as the runtime step; what it found ends that step.
    bool detailed = result.detail && !result.detail->empty();
    services.emit_step("runtime", "error", detailed ? *result.detail : result.summary);
  }
  return Answer::value(serialize_check_result(result));
}

}  // namespace

Answer cmd_fix_ombrine(CommandContext& context, const json&) {
  std::function<bool()> made_against;
  Answer answer = fix_ombrine(context, made_against);
  keep_for_ombrine_panel(context.services, answer, std::move(made_against));
  return answer;
}

}  // namespace quorvel
