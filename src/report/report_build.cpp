/*
 * Checks the user's message and e-mail and, only when diagnostics are wanted, runs three system
 * tools under time limits and collects the log files. It then has the ZIP built under the size cap
 * by retrying with smaller per-file limits. Each successful report goes into the process-wide
 * cache under a key made of the message, the e-mail and the diagnostics choice. A later call with
 * the same key gets that stored report back without running any tool or building again.
 */
#include "report/report_build.h"

#include <sys/stat.h>

#include "platform/process.h"
#include "platform/text.h"
#include "report/log_files.h"
#include "report/report_zip.h"

namespace quorvel {

namespace {

// Counted in UTF-8 characters; a longer message is cut to this length, not refused.
constexpr size_t kMessageMaxChars = 10'000;
// Also counted in characters; unlike the message, an address above this is refused.
constexpr size_t kEmailMaxChars = 254;
constexpr const char* kEmptyMessage = "Please tell us what happened.";
constexpr const char* kBadEmail = "That email address doesn't look right. Fix it or clear it.";
constexpr const char* kTooLarge = "The diagnostic files are too large to send.";
constexpr const char* kUntick = " Untick \"Include diagnostic info\" and try again.";
// Every line of message.txt ends with CR LF, the last one included.
constexpr const char* kCrLf = "\r\n";

// Splits at '\n' only, so any '\r' stays in the line; "a\nb\n" gives {"a", "b", ""} and an empty
// text gives one empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The rest of `line` after `label`, trimmed; none when the line does not start with it.
std::optional<std::string> after_label(std::string_view line, std::string_view label) {
  // The label must start the line exactly; read_gpu_summary trims its lines first, read_os_version
  // does not.
  if (!starts_with(line, label)) return std::nullopt;
  return trimmed(line.substr(label.size()));
}

// Seven lines in fixed order, with two blank ones; an empty e-mail is written as "(none given)".
std::string message_txt(const ReportVersions& versions, const std::string& message,
                        const std::string& email) {
  std::string text;
  for (const std::string& line :
       {std::string("Quorvel problem report"), "Manager " + versions.manager_version, std::string(),
        std::string("What happened:"), message, std::string(),
        "Email: " + (email.empty() ? std::string("(none given)") : email)}) {
    text += line;
    text += kCrLf;
  }
  return text;
}

// The field order is the order of the upload's form parts. A missing version becomes an empty
// string. The three computer fields are added only when `diagnostics` is given, so a report has 7
// fields without them and 10 with them.
std::vector<std::pair<std::string, std::string>> text_fields(const ReportVersions& versions,
                                                             const std::string& message,
                                                             const std::string& email,
                                                             const ReportInput* diagnostics) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"message", message},
      {"email", email},
      {"source", "manager"},
      {"manager_version", versions.manager_version},
      {"plugin_version", versions.plugin_version.value_or("")},
      {"runtime_version", versions.runtime_version.value_or("")},
      {"models_version", versions.models_version.value_or("")},
  };
  if (diagnostics) {
    fields.emplace_back("os", diagnostics->os.value_or(""));
    fields.emplace_back("gpu", diagnostics->gpu.value_or(""));
    fields.emplace_back("resolve_version", diagnostics->resolve_version.value_or(""));
  }
  return fields;
}

// stat follows links, so a link to a regular file counts; any stat failure answers false.
bool is_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// With the default limits the tries use 2,097,152, 1,048,576 and so on down to 32,768 bytes per
// file, which is seven tries at most. Only a result over the cap leads to another try; any other
// build error is returned at once.
Result<std::string> build_capped_report_zip(const ReportInput& input, const Paths& paths,
                                            const Clock& clock, const ReportBuildOptions& options) {
  uint64_t limit = options.first_file_limit;
  for (;;) {
    // Each try stops as soon as it passes the cap, so a report of large logs that barely
    // compress never sits whole in memory only to be thrown away.
    uint64_t built = 0;
    auto zip = build_report_zip(input, limit, paths, clock, 0, options.size_cap, &built);
    // Called for every try, the successful one included, with the bytes built so far.
    if (options.on_try) options.on_try(limit, built);
    if (zip) return zip;
    if (zip.error().code != kZipOverCap) return zip.error();
    // Stops once a try at the smallest limit failed; a first limit at or below the smallest allows
    // exactly one try.
    if (limit <= options.smallest_file_limit) return Error{"build", kTooLarge};
    // std::max makes the last try use exactly the smallest limit when halving would go below it.
    limit = std::max(limit / 2, options.smallest_file_limit);
  }
}

ReportError report_error(std::string code, std::string message) {
  return ReportError{std::move(code), std::move(message)};
}

std::optional<SharedReport> ReportCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // Answers only when a report is stored and the key matches exactly; one slot means each store
  // replaces the one before.
  if (report_ && key_ == key) return report_;
  return std::nullopt;
}

void ReportCache::store(std::string key, SharedReport report) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  report_ = std::move(report);
}

void ReportCache::clear() {
  std::lock_guard lock(mutex_);
  key_.clear();
  report_.reset();
}

ReportCache& report_cache() {
  static ReportCache cache;
  return cache;
}

// Standard output is capped at 1 MiB and decoded lossily, so invalid UTF-8 from a tool cannot
// reach the report text.
std::optional<std::string> run_with_timeout(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = limit;
  spec.output_cap = 1 << 20;
  auto output = run_process(spec);
  if (!output) return std::nullopt;
  return lossy_utf8(output->out);
}

// Gives "macOS" alone when sw_vers cannot be started; a label that never appears leaves its part
// empty, and a repeated label keeps its last value.
std::string read_os_version(std::chrono::milliseconds limit) {
  auto output = run_with_timeout("sw_vers", {}, limit);
  if (!output) return "macOS";
  std::string name, version, build;
  for (const auto& line : split_lines(*output)) {
    if (auto value = after_label(line, "ProductName:")) name = *value;
    if (auto value = after_label(line, "ProductVersion:")) version = *value;
    if (auto value = after_label(line, "BuildVersion:")) build = *value;
  }
  return name + " " + version + " (" + build + ")";
}

// Each "Chipset Model:" line starts a new card, and the detail lines after it are appended to that
// card. Lines before the first card are skipped. A card X with Metal Support Y and VRAM (Total) Z
// gives "X, Y, VRAM Z", and cards are joined with "; ".
std::optional<std::string> read_gpu_summary(std::chrono::milliseconds limit) {
  auto output = run_with_timeout("system_profiler", {"SPDisplaysDataType"}, limit);
  if (!output) return std::nullopt;
  std::vector<std::string> cards;
  for (const auto& raw : split_lines(*output)) {
    std::string line = trimmed(raw);
    if (auto value = after_label(line, "Chipset Model:")) {
      cards.push_back(*value);
    } else if (cards.empty()) {
      continue;
    } else if (auto metal = after_label(line, "Metal Support:")) {
      cards.back() += ", " + *metal;
    } else if (auto family = after_label(line, "Metal Family:")) {
      cards.back() += ", " + *family;
    } else if (auto total = after_label(line, "VRAM (Total):")) {
      cards.back() += ", VRAM " + *total;
    } else if (auto dynamic = after_label(line, "VRAM (Dynamic, Max):")) {
      cards.back() += ", VRAM " + *dynamic;
    }
  }
  if (cards.empty()) return std::nullopt;
  std::string summary;
  for (const auto& card : cards) summary += (summary.empty() ? "" : "; ") + card;
  return summary;
}

// Tries the two install locations in order, mapped through `paths.system`. `defaults read` is
// given the plist path without its ".plist" ending, which is why the existence check adds it. A
// tool failure or an empty answer moves on to the next location.
std::optional<std::string> read_resolve_version(const Paths& paths,
                                                std::chrono::milliseconds limit) {
  for (const char* app : {"/Applications/DaVinci Resolve/DaVinci Resolve.app",
                          "/Applications/DaVinci Resolve Studio/DaVinci Resolve.app"}) {
    std::string info = paths.system(std::string(app) + "/Contents/Info").native();
    if (!is_regular_file(info + ".plist")) continue;
    auto output = run_with_timeout("defaults", {"read", info, "CFBundleShortVersionString"}, limit);
    if (!output) continue;
    std::string version = trimmed(*output);
    if (!version.empty()) return version;
  }
  return std::nullopt;
}

Result<SharedReport> build_report(const Services& services, const ReportVersions& versions,
                                  std::string_view message_in, std::string_view email_in,
                                  bool include_diagnostics, const ReportBuildOptions& options) {
  // The checks come before the cache lookup, so an invalid input is refused even when a report is
  // cached.
  std::string_view message_view = trim_white_space(message_in);
  if (message_view.empty()) return report_error("bad_input", kEmptyMessage);
  std::string message(utf8_prefix(message_view, kMessageMaxChars));
  std::string email = trimmed(email_in);
  if (!email.empty() && (utf8_length(email) > kEmailMaxChars ||
                         email.find('@') == std::string::npos || contains_white_space(email))) {
    return report_error("bad_input", kBadEmail);
  }

  // The '\x01' bytes keep the parts apart, so a message "ab" with e-mail "c" gives a different key
  // from message "a" with e-mail "bc".
  std::string key = message + '\x01' + email + '\x01' + (include_diagnostics ? "true" : "false");
  if (auto cached = report_cache().find(key)) return *cached;

  ReportInput input;
  input.manager_version = versions.manager_version;
  input.plugin_version = versions.plugin_version;
  input.runtime_version = versions.runtime_version;
  input.models_version = versions.models_version;
  if (include_diagnostics) {
    input.os = read_os_version(options.limits.os);
    input.gpu = read_gpu_summary(options.limits.gpu);
    input.resolve_version = read_resolve_version(services.paths, options.limits.resolve);
    // The log files are only listed here; the ZIP builder reads them.
    input.files = collect_log_files(log_folders(services.paths));
  }
  input.message_txt = message_txt(versions, message, email);

  auto zip = build_capped_report_zip(input, services.paths, services.clock, options);
  // The hint to untick diagnostics is appended to every build error, kTooLarge included.
  if (!zip) return report_error("build", zip.error().message + kUntick);

  auto report = std::make_shared<BuiltReport>();
  // Passing null leaves the computer fields out of the upload for a report without diagnostics.
  report->fields = text_fields(versions, message, email, include_diagnostics ? &input : nullptr);
  report->zip = std::move(*zip);
  SharedReport shared = std::move(report);
  // Only a successful build is stored; a failure leaves the previous report in the slot.
  report_cache().store(std::move(key), shared);
  return shared;
}

}  // namespace quorvel
