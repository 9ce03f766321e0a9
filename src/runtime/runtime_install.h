// The runtime and models install: asks which releases are current, fetches and checks them, test
// runs the new runtime and swaps it into the runtime folder. It owns the work folders in that
// folder (".download-*", ".incoming-*", ".old-*"; their marks and the rule for removing them are
// the store's, runtime_store.h), the note of each swap it makes there (written before anything
// moves, dropped once its run is over) and the runtime-message slot's content; it answers nothing
// to its caller: the outcome is the "runtime" step events and the slot. Called by the install
// commands and the Ombrine fix. A run that has work to do holds the store's lock (across processes)
// to its end, and decides again once it holds it; every run first takes it for a moment, when free,
// to put right what a killed run left. It takes no lock of the application state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/releases.h"
#include "platform/files.h"
#include "platform/result.h"
#include "platform/services.h"
#include "runtime/download.h"
#include "runtime/runtime_offers.h"

namespace quorvel {

// Sends the "step" event named "runtime".
void runtime_step(Services& services, std::string_view status, std::string_view message);
// `runtime_step` bound to `services`, for the callers that take a reporter.
StepReporter runtime_step_reporter(Services& services);

// Limits of one install run; the program uses the defaults, a test shortens them.
struct RuntimeInstallOptions {
  std::chrono::milliseconds self_check_limit{120'000};
  DownloadLimits download_limits{};
  RetryPolicy rename_policy{};
  // How the install moves folders; empty means `rename_no_replace_with_retry` with
  // `rename_policy`. A test puts a failing one here to see what is left when a move fails.
  std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  // Told when the run passes a point where a test stops it: "decided", what to install decided
  // and the store's lock not yet taken; "noting", the swap's note about to be written; "noted",
  // the note written and nothing moved yet.
  std::function<void(std::string_view point)> reached;
};

// The offered version must be a safe label and the whole-file checksum 64 characters; the error's
// message is the cause for the failure sentence.
Result<void> check_runtime_offer(const DownloadInfo& info);

// Brings the runtime and the models up to the offered releases; `force` reinstalls even what is
// current. Blocks until done. See the step events and the runtime-message slot for the outcome.
void install_runtime(Services& services, const StepReporter& reporter, bool force,
                     const RuntimeInstallOptions& options = {});

// `install_runtime` without force, then the App Store system copy, whatever the install did.
// True when no "runtime" step of either ended in "error".
[[nodiscard]] bool ensure_runtime(Services& services, const RuntimeInstallOptions& options = {});

// Remove the named incoming folder and the download folders that hold the named archives, by the
// store's rule for removing (in the runtime folder `base`), ignoring every error, and hand `cause`
// back.
std::string cleanup_failed_download(const std::filesystem::path& base,
                                    const std::filesystem::path& incoming,
                                    const std::filesystem::path& runtime_archive,
                                    const std::optional<std::filesystem::path>& models_archive,
                                    std::string cause);
std::string cleanup_failed_models_download(const std::filesystem::path& base,
                                           const std::filesystem::path& incoming_models,
                                           const std::filesystem::path& models_archive,
                                           std::string cause);

// "Ombrine's runtime could not be installed: {cause}. Quorvel itself is fine; ...", with no
// second mark after a cause that ends in one.
std::string runtime_failure_sentence(std::string_view cause);

}  // namespace quorvel
