// Turns what the user typed into a finished problem report: checks the message and the e-mail
// address, describes the computer with three system tools under time limits, has the ZIP built
// under the size cap and keeps the last report in the one process-wide slot, `report_cache`.
// Called by the report commands, on a thread that may block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/services.h"
#include "report/report_zip.h"

namespace quorvel {

// Codes: bad_input, build, and from the upload offline, not_found, too_big, rate_limited, server.
using ReportError = Error;

ReportError report_error(std::string code, std::string message);

struct ReportVersions {
  std::string manager_version;
  std::optional<std::string> plugin_version;
  std::optional<std::string> runtime_version;
  std::optional<std::string> models_version;
};

struct BuiltReport {
  std::vector<std::pair<std::string, std::string>> fields;  // the upload's text fields, in order
  std::string zip;
};

using SharedReport = std::shared_ptr<const BuiltReport>;

// The one slot that keeps the last built report, so a save after a failed send (or the same
// report sent again) builds nothing.
class ReportCache {
 public:
  std::optional<SharedReport> find(const std::string& key) const;
  void store(std::string key, SharedReport report);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string key_;
  SharedReport report_;
};

ReportCache& report_cache();

// Time limits of the three tools; parameters so a test need not wait for them.
struct ComputerToolLimits {
  std::chrono::milliseconds os{8'000};
  std::chrono::milliseconds gpu{25'000};
  std::chrono::milliseconds resolve{8'000};
};

struct ReportBuildOptions {
  ComputerToolLimits limits;
  uint64_t size_cap = 8'388'608;
  uint64_t first_file_limit = 2'097'152;
  uint64_t smallest_file_limit = 32'768;
  // Told after each try of the capped build: its per-file limit and how large its archive grew
  // before the try ended (a try over the cap stops as soon as it passes it).
  std::function<void(uint64_t per_file_limit, uint64_t bytes_built)> on_try;
};

// The report ZIP under the size cap: built with the first per-file limit, then with the limit
// halved each time it does not fit, down to the smallest; then "The diagnostic files are too
// large to send.".
Result<std::string> build_capped_report_zip(const ReportInput& input, const Paths& paths,
                                            const Clock& clock, const ReportBuildOptions& options);

// Blocks for the tool runs and the ZIP; never touches the application state.
Result<SharedReport> build_report(const Services& services, const ReportVersions& versions,
                                  std::string_view message, std::string_view email,
                                  bool include_diagnostics, const ReportBuildOptions& options = {});

// The text the program printed on standard output, whatever its exit status, also when it was
// killed at its limit; none when it could not be started.
std::optional<std::string> run_with_timeout(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit);

std::string read_os_version(std::chrono::milliseconds limit);
std::optional<std::string> read_gpu_summary(std::chrono::milliseconds limit);
std::optional<std::string> read_resolve_version(const Paths& paths,
                                                std::chrono::milliseconds limit);

}  // namespace quorvel
