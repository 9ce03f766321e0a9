// The install commands of the page: install or update (runtime, then the plug-in bundle), the
// Ombrine check and the Ombrine fix. The install-type commands run one at a time: a second waits
// for the first, so two runs never sweep each other's work folders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "install/plugin_install.h"

namespace quorvel {

// A command's name as a template argument.
template <size_t N>
struct CommandName {
  constexpr CommandName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// Runs `body` as the install-type command `command`, seen by `cmd_running_job` while it runs; its
// end goes to the page as the "job" event with its number, the command and the answer, so that a
// page loaded while it ran, whose own call is gone, can finish the action.
Answer run_as_job(CommandContext& context, std::string_view command, CommandBody body,
                  const nlohmann::json& args);

// Runs `Body` while no other install-type command runs, as the job `Name`; the command table
// wraps the install commands (and the runtime install) in it.
template <CommandName Name, CommandBody Body>
Answer one_install_at_a_time(CommandContext& context, const nlohmann::json& args) {
  std::lock_guard hold(context.services.install_runs);
  return run_as_job(context, Name.text, Body, args);
}

// What a page loaded again draws beyond the status. Null before any install-type command ran and
// anything was kept; else the job that runs or ran last: its number ("job"), the command's name
// ("command"), the latest step of each name it reported, oldest first ("steps"), and once it
// ended, its answer ("end": "number", "ok", "answer"); the Ombrine panel's last answer, from a
// check or a fix ("ombrine", the same form); and what the page's message line last showed outside
// a job ("message", the same form, its answer "text" and "kind"). "job", "command", "end",
// "ombrine" and "message" are null when there is none; the numbers tell which came last, so a
// page shows a job's end only while nothing the user did since has replaced it.
Answer cmd_running_job(CommandContext& context, const nlohmann::json& args);

// Keeps what the page's message line shows now that an action outside a job set it: its "text"
// and its "kind" ("ok", "err", or anything else for a neutral line, kept as ""). Answers null.
Answer cmd_keep_message(CommandContext& context, const nlohmann::json& args);

// Keeps an empty line in place of the kept message line when `replaced` says so of its text and
// kind, as the page that showed that line clears it itself.
void clear_kept_message_if(
    Services& services,
    const std::function<bool(const std::string& text, const std::string& kind)>& replaced);

// The plug-in install wired to this program's record: the swap noted before it begins (an older
// note settled first), the version recorded once it is done, and the note settled by what is in
// place when the install fails after it. A version that cannot be recorded keeps its note, which
// every reading of the record applies until a change or the next start records it.
PluginInstallOptions plugin_install_options(Manager& manager, Services& services);

// The runtime and models first (their failure is reported and passed over), then the plug-in
// bundle (its failure ends its step with "error" and rejects), the OFX cache and the status, with
// "done" "Up to date." before it only when the status has nothing left to do and no runtime failure
// stands. A bundle installed whose version could not be saved still has the OFX cache cleared,
// and rejects with the sentence that says so.
Answer cmd_install_or_update(CommandContext& context, const nlohmann::json& args);

// Answers the check's result, kept for the Ombrine panel of a page loaded again; never rejects.
Answer cmd_check_ombrine(CommandContext& context, const nlohmann::json& args);

// Reinstalls the runtime (forced when the latest is already installed), sets up the App Store
// copy and checks again, a check that finds Ombrine not ready ending the runtime step with
// "error"; rejects with the set-up instruction when the backend offers no usable runtime, with why
// the question got no answer followed by the same set-up by hand, or with the runtime's message
// when its install failed. Its answer is kept for the Ombrine panel as a check's is.
Answer cmd_fix_ombrine(CommandContext& context, const nlohmann::json& args);

// What to do by hand when no runtime is offered for this computer.
std::string ombrine_setup_instruction();

}  // namespace quorvel
