// Sending a built report to the backend's report-problem function as a multipart form, through
// the program's one HTTP client, and saving it to the Desktop instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/random.h"
#include "platform/result.h"
#include "platform/services.h"
#include "report/report_build.h"

namespace quorvel {

// "----QuorvelReport" and 24 lower-case hex digits of 12 fresh random bytes.
std::string make_boundary(const RandomBytes& random);

// The text fields in order, then the ZIP as "bundle" when `include_zip`, then the closing line.
std::string build_multipart_body(const BuiltReport& report, const std::string& boundary,
                                 bool include_zip);

// The whole exchange, connecting until the answer is read, is bounded by `total_limit` and by
// nothing else: no connect or stall limit of `http` applies. Answers the backend's reference; a
// failure is a ReportError with its kind.
Result<std::string> upload_report(const HttpSettings& http, const BuiltReport& report,
                                  bool include_zip, const RandomBytes& random,
                                  std::chrono::milliseconds total_limit = std::chrono::seconds(90));

// "Quorvel-report-YYYYMMDD-HHMMSS" for `now_unix`, in UTC.
std::string report_file_stem(int64_t now_unix);

// Writes the ZIP into `folder` under the first free name of the stem (then "-1" to "-99"), never
// replacing a file, and flushed to disk. A write that fails takes its own file away again. Answers
// the file's path; the failure's message is the user's sentence.
Result<std::filesystem::path> save_report_zip(const std::filesystem::path& folder, int64_t now_unix,
                                              std::string_view zip);

}  // namespace quorvel
