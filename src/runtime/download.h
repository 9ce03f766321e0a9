// The resumable download of one runtime or models archive, published as a whole-file SHA-256 and
// either one address or a list of parts. Owns, inside the runtime folder B, the download folder
// "{B}/.download-{label}" (see runtime_store.h for its mark and the names it takes when that one
// is taken) with its "part-NNN" files, the archive being joined there while the parts arrive, and
// the finished archive, which stays there for the install to unpack; nothing else. A run first
// removes the archive that a killed run of the same label left half-joined, so a folder never
// holds more than one. Called by the runtime install, which holds the store's lock, on its worker
// thread; blocks while it lasts, runs one helper thread of its own for the whole-file hash and the
// joined archive, and takes no lock but its own progress mutex and that helper's queue. The
// archive is never held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/releases.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/services.h"
#include "platform/sha256.h"

namespace quorvel {

// Takes a step status ("running") and a message for the page's progress line.
using StepReporter = std::function<void(std::string_view status, std::string_view message)>;

inline constexpr uint64_t kLargestPartSize = 45'000'000;
inline constexpr const char* kJoiningMessage = "Joining the Quorvel runtime download…";
// The name of the archive being joined in a download folder begins so.
inline constexpr const char* kJoiningPrefix = ".joining-";
// The finished archive in a download folder.
inline constexpr const char* kArchiveName = "archive.zip";

// Limits are parameters so that tests can shorten them.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds stall_timeout{60'000};  // no body byte for this long
  int attempts = 4;                                 // per part
  std::chrono::milliseconds pause_step{2'000};      // pause after failed attempt k: k × this
  // The most a single-address download may bring when neither the offer nor the answer says how
  // much it holds.
  uint64_t single_address_limit = 4ull * 1024 * 1024 * 1024;
};

// A models download's label is this followed by the models version; any other label is the
// runtime's version.
inline constexpr const char* kModelsLabelPrefix = "models-";

struct DownloadJob {
  DownloadInfo offer;
  std::filesystem::path base;  // the runtime folder
  std::string label;           // a safe label: names the download folder ".download-{label}"
  StepReporter reporter;
  uint64_t byte_offset = 0;  // bytes that earlier jobs of the same progress line account for
  uint64_t total_bytes = 0;  // bytes of the whole line; 0 when unknown
  uint64_t part_offset = 0;  // parts that earlier jobs of the line account for
  uint64_t total_parts = 0;  // parts of the whole line
};

struct DownloadFailure {
  enum class Kind { Refused, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // a lower-case fragment for the user's sentence; empty when refused

  static DownloadFailure refused() { return {Kind::Refused, {}}; }
  static DownloadFailure failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool is_refused() const { return kind == Kind::Refused; }
  bool operator==(const DownloadFailure&) const = default;
};

// The verified archive, or the failure of a job.
class [[nodiscard]] DownloadResult {
 public:
  DownloadResult(std::filesystem::path archive) : archive_(std::move(archive)) {}
  DownloadResult(DownloadFailure failure) : failure_(std::move(failure)) {}
  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const DownloadFailure& failure() const { return *failure_; }
  // The archive, "{download folder}/archive.zip"; the install removes the folder when done.
  const std::filesystem::path& archive() const { return archive_; }

 private:
  std::filesystem::path archive_;
  std::optional<DownloadFailure> failure_;
};

// Turns the job's offer into a verified archive in the label's download folder, where a
// complete one is kept from an earlier run. An address the server refuses
// (400, 401, 403) ends the job at once with Refused, so the caller can fetch fresh addresses.
// Pauses between attempts go through `services.sleep`; http settings give the user agent and
// whether plain http may be spoken.
DownloadResult download_runtime_parts(const Services& services, const DownloadJob& job,
                                      const DownloadLimits& limits = {});

// A client with the program's user agent and the download's connect and body-stall limits only.
HttpClient download_client(const HttpSettings& settings, const DownloadLimits& limits = {});

// The sum of the part sizes, or the rule text of the first rule the part list breaks.
Result<uint64_t> check_parts(const DownloadInfo& offer);

// The sum of the part sizes when there are parts; else `file_size`; else 0.
uint64_t expected_download_size(const DownloadInfo& offer);

// "part-001", "part-042", "part-1000".
std::string part_file_name(uint32_t index);

// The progress text for `all` bytes of the line (0 when the total is unknown) and line part
// `part` (1-based, already offset by earlier jobs).
std::string download_progress_text(uint64_t all, uint64_t total_bytes, uint64_t part,
                                   uint64_t total_parts);

}  // namespace quorvel
