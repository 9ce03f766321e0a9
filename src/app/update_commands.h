// The update commands of the page: the release check behind the status card, and the manager's
// own self-update check and install.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/status.h"
#include "updater/updater.h"

namespace quorvel {

// Asks about the plug-in, the Pro plug-in, the runtime and the models, one after another, and
// completes the status with what was found. A failed question counts as no update; when a plug-in
// question got no answer (and no Pro update was found), the status is answered as it stood
// before the check and `check_error` says why, for a check the user asked for. A check that
// completed replaces a kept message line that says a check could not be made (cmd_running_job).
StatusView check_update_status(Manager& manager, Services& services);

// Always answers a status; never rejects.
Answer cmd_check_update(CommandContext& context, const nlohmann::json& args);

// Null when no newer version exists, else {"version","current_version","release_notes"}.
Answer cmd_check_manager_update(CommandContext& context, const nlohmann::json& args);

// Checks again, downloads, verifies, installs and restarts into the new version; answers only
// when one of these fails (or when the restart hook returns, which only a test's does).
Answer cmd_install_manager_update(CommandContext& context, const nlohmann::json& args);

// The self-update settings of this build: the endpoint under the backend's base address, the
// UPDATER_PUBKEY build setting, this version, this system and where this program is installed.
UpdaterOptions built_in_updater_options(const HttpSettings& http);

// Start-up: builds the self-update component with its two key headers and registers it in
// `services`. Fails with "updater header apikey" or "updater header Authorization" (start-up then
// stops with that message).
Result<void> register_updater(Services& services);

}  // namespace quorvel
