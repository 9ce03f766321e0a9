#include "app/update_commands.h"

#include <optional>
#include <string>

#include "api/client.h"
#include "api/releases.h"
#include "app/config.h"
#include "app/install_commands.h"
#include "build_settings.h"
#include "platform/text.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_offers.h"
#include "updater/updater.h"

namespace quorvel {

namespace {

using nlohmann::json;

const char* kCheckFailedStart = "Couldn't check for updates: ";

struct ReleaseAnswers {
  UpdateInfo plugin;
  std::optional<UpdateInfo> pro;
  std::optional<std::string> runtime_offer;
  std::optional<std::string> models_offer;
  // Why the first plug-in question that got no answer failed; a backend that says no release
  // exists has answered.
  std::optional<ApiError> plugin_failure;
};

void note_plugin_answer(ReleaseAnswers& answers, const Result<UpdateInfo>& info) {
  if (!info && info.error().code != "release_not_found" && !answers.plugin_failure) {
    answers.plugin_failure = info.error();
  }
}

ReleaseAnswers ask_backend(Services& services, const std::optional<std::string>& plugin,
                           const std::string& pro) {
  ReleaseAnswers answers;
  if (plugin) {
    auto info = check_update(services.http, kPluginProduct, kStableChannel, *plugin);
    note_plugin_answer(answers, info);
    if (info) answers.plugin = *info;
  }
  auto pro_info = check_update(services.http, kProProduct, kStableChannel, pro);
  note_plugin_answer(answers, pro_info);
  if (pro_info) answers.pro = *pro_info;
  answers.runtime_offer = check_runtime_update(services);
  answers.models_offer = check_models_update(services);
  return answers;
}

// Whatever the card would say about the plug-in (the latest version, nothing to install, set-up
// only, an update of the plain plug-in) rests on every plug-in question, so one that got no answer
// makes the check incomplete, whatever the runtime and models answered. Only a Pro update stands
// on its own: it is named whatever the plain plug-in's question gave.
std::optional<std::string> check_error(const ReleaseAnswers& answers) {
  if (!answers.plugin_failure || (answers.pro && answers.pro->update_available)) {
    return std::nullopt;
  }
  return kCheckFailedStart + failed_call_reason(*answers.plugin_failure);
}

std::string update_message(const ReleaseAnswers& answers) {
  bool pro_update = answers.pro && answers.pro->update_available;
  const UpdateInfo& named = pro_update ? *answers.pro : answers.plugin;
  std::string message =
      "Update available: Quorvel " + display_name(named.latest_version.value_or(""));
  if (!pro_update && answers.plugin.release_notes) {
    return message + ". " + *answers.plugin.release_notes;
  }
  return message + ".";
}

// What the answers say, for the versions they were asked about.
LastCheck checked_releases(const ReleaseAnswers& answers, const Paths& paths,
                           const std::optional<std::string>& asked_plugin,
                           const std::optional<std::string>& asked_pro) {
  LastCheck check;
  check.asked_plugin_version = asked_plugin;
  check.asked_pro_version = asked_pro;
  check.latest_version = answers.plugin.latest_version;
  if (answers.pro) check.pro_latest_version = answers.pro->latest_version;
  if (answers.plugin.update_available || (answers.pro && answers.pro->update_available)) {
    check.update_message = update_message(answers);
  }
  check.runtime_offer = answers.runtime_offer;
  check.models_offer = answers.models_offer;
  check.runtime_at_check = installed_runtime_version(paths);
  check.models_at_check = installed_models_version(paths);
  return check;
}

// A check that completed replaces what the last one that could not be made left on the page's
// message line, whichever check started it (the page clears its own line the same way): a page
// loaded again is not given that error any more.
void forget_kept_check_error(Services& services) {
  clear_kept_message_if(services, [](const std::string& text, const std::string& kind) {
    return kind == "err" && starts_with(text, kCheckFailedStart);
  });
}

}  // namespace

StatusView check_update_status(Manager& manager, Services& services) {
  std::optional<std::string> plugin;
  std::optional<std::string> pro;
  {
    // A plug-in whose bundle is gone is asked about as one never installed, so that the backend
    // offers it again.
    auto state = manager.lock(services.paths);
    InstalledPlugin installed = installed_plugin(*state, services.paths);
    plugin = installed.plugin_version;
    pro = installed.pro_version;
  }
  ReleaseAnswers answers = ask_backend(services, plugin, pro.value_or(kNotInstalledVersion));
  auto error = check_error(answers);
  if (!error) forget_kept_check_error(services);
  auto state = manager.lock(services.paths);
  // A check that could not be completed answers the status as it stood and why: half the answers
  // would draw a card that no question vouches for. What an earlier check learned stays known.
  if (error) {
    StatusView status = status_with_last_check(state, services);
    status.check_error = std::move(error);
    return status;
  }
  state.last_check() = checked_releases(answers, services.paths, plugin, pro);
  return status_with_last_check(state, services);
}

Answer cmd_check_update(CommandContext& context, const json&) {
  return Answer::value(serialize_status(check_update_status(context.manager, context.services)));
}

namespace {

// The registered component, or why there is none to use.
Result<const Updater*> obtain_updater(const Services& services) {
  if (!services.updater) {
    return Error{"unavailable", "updater unavailable: no self-update component is registered"};
  }
  if (auto usable = services.updater->usable(); !usable) {
    return Error{"unavailable", "updater unavailable: " + usable.error().message};
  }
  return services.updater.get();
}

std::string manager_update_json(const AvailableUpdate& update) {
  nlohmann::ordered_json out;
  out["version"] = update.version;
  out["current_version"] = update.current_version;
  out["release_notes"] = update.notes.value_or("");
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Answer cmd_check_manager_update(CommandContext& context, const json&) {
  auto updater = obtain_updater(context.services);
  if (!updater) return Answer::failure(updater.error().message);
  auto update = (*updater)->check();
  if (!update) return Answer::failure("update check failed: " + update.error().message);
  if (!*update) return Answer::null();
  return Answer::value(manager_update_json(**update));
}

Answer cmd_install_manager_update(CommandContext& context, const json&) {
  auto updater = obtain_updater(context.services);
  if (!updater) return Answer::failure(updater.error().message);
  auto update = (*updater)->check();
  if (!update) return Answer::failure("update check failed: " + update.error().message);
  if (!*update) return Answer::failure("no update available");
  if (auto installed = (*updater)->download_and_install(**update); !installed) {
    return Answer::failure("update install failed: " + installed.error().message);
  }
  if (auto restarted = (*updater)->restart(context.services.launch_args); !restarted) {
    return Answer::failure("update install failed: " + restarted.error().message);
  }
  return Answer::null();  // only a test's restart hook comes back here
}

UpdaterOptions built_in_updater_options(const HttpSettings& http) {
  UpdaterOptions options;
  options.endpoint = manager_update_endpoint(http.functions_base_url);
  options.pubkey = build::kUpdaterPubkey;
  options.current_version = config::kAppVersion;
  options.target = this_target();
  options.arch = this_arch();
  locate_this_program(options, config::kPackageName);
  return options;
}

Result<void> register_updater(Services& services) {
  auto updater = make_updater(services.http, built_in_updater_options(services.http));
  if (!updater) return updater.error();
  services.updater = *updater;
  return success();
}

}  // namespace quorvel
