/*
 * Sends a built report to the backend as a multipart form POST and turns the outcome into either
 * the reference code from the answer or a ReportError whose code says what went wrong.
 * upload_report makes a random boundary, builds the body from the report's text fields and, if
 * asked, its ZIP, then streams the answer with a body limit before read_answer interprets status
 * and JSON. save_report_zip writes the ZIP into a folder under a UTC time-stamped name, creating a
 * new file and numbering the name when it is taken, so an existing file is never overwritten.
 */
#include "report/report_upload.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"

namespace quorvel {

namespace {

constexpr size_t kBoundaryRandomBytes = 12;
constexpr const char* kCrLf = "\r\n";
constexpr const char* kUnreachable = "Couldn't reach Quorvel. Check your internet connection.";
constexpr const char* kNotSent = "Couldn't send the report.";
// The plain name and then "-1" up to "-99" are tried, 100 names in all.
constexpr int kNumberedNames = 99;

// A failure before any answer came: no connection, no answer in time, or a connection that broke
// first means the backend could not be reached; anything else (a redirect we refused to follow, a
// request that could not be formed) means the report was never properly sent.
ReportError upload_failure(const Error& error) {
  // Both kinds of failure carry the code "offline"; only the message differs.
  bool unreachable = error.code == http_error::kConnect || error.code == http_error::kTimeout ||
                     error.code == http_error::kDropped;
  return report_error("offline", unreachable ? kUnreachable : kNotSent);
}

// A body that is not a JSON object is read as an empty object, so the status alone decides.
// Success needs a 2xx status and "ok": true. A 2xx without it falls through, so 200 with
// {"ok":false,"error":"x"} gives a server error that names display_name("x"). The statuses 404,
// 429 and 413 are checked before the "error" field.
Result<std::string> read_answer(long status, const std::string& body) {
  nlohmann::json answer = nlohmann::json::parse(lossy_utf8(body), nullptr, false);
  if (!answer.is_object()) answer = nlohmann::json::object();
  auto ok = answer.find("ok");
  auto code = answer.find("code");
  bool accepted = ok != answer.end() && ok->is_boolean() && ok->get<bool>();
  if (status >= 200 && status <= 299 && accepted) {
    if (code != answer.end() && code->is_string()) return code->get<std::string>();
    return report_error("server", "The report went through but no reference number came back.");
  }
  if (status == 404) {
    return report_error("not_found", "The Quorvel report service isn't switched on yet.");
  }
  if (status == 429) {
    return report_error("rate_limited",
                        "A few reports were sent in a short time. Please wait a little and try "
                        "again.");
  }
  if (status == 413) return report_error("too_big", "The report was too large to send.");
  auto error = answer.find("error");
  if (error != answer.end() && error->is_string() && !error->get<std::string>().empty()) {
    return report_error("server", "The Quorvel server couldn't take the report (" +
                                      display_name(error->get<std::string>()) + ").");
  }
  return report_error("server", "The Quorvel server couldn't take the report (HTTP " +
                                    std::to_string(status) + ").");
}

}  // namespace

// 12 random bytes become 24 lower-case hex digits, high nibble first, so byte 0x3A adds "3a". The
// randomness makes it unlikely that the ZIP bytes contain the boundary.
std::string make_boundary(const RandomBytes& random) {
  std::array<unsigned char, kBoundaryRandomBytes> bytes{};
  random(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary = "----QuorvelReport";
  for (unsigned char byte : bytes) {
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0x0F];
  }
  return boundary;
}

std::string build_multipart_body(const BuiltReport& report, const std::string& boundary,
                                 bool include_zip) {
  std::string body;
  // Multiplying by the bool reserves room for the ZIP only when it is sent; the 4,096 bytes cover
  // the part headers.
  body.reserve(report.zip.size() * include_zip + 4096);
  for (const auto& [name, value] : report.fields) {
    body += "--" + boundary + kCrLf;
    body += "Content-Disposition: form-data; name=\"" + name + "\"" + kCrLf + kCrLf;
    body += value;
    body += kCrLf;
  }
  if (include_zip) {
    body += "--" + boundary + kCrLf;
    body += "Content-Disposition: form-data; name=\"bundle\"; filename=\"quorvel-report.zip\"";
    body += kCrLf;
    body += std::string("Content-Type: application/zip") + kCrLf + kCrLf;
    body += report.zip;
    body += kCrLf;
  }
  // The closing delimiter ends with "--", which ends the form.
  body += "--" + boundary + "--" + kCrLf;
  return body;
}

Result<std::string> upload_report(const HttpSettings& http, const BuiltReport& report,
                                  bool include_zip, const RandomBytes& random,
                                  std::chrono::milliseconds total_limit) {
  std::string boundary = make_boundary(random);
  HttpRequest request;
  request.method = "POST";
  request.url = http.functions_base_url + "/report-problem";
  request.headers = key_headers(http);
  request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.body = build_multipart_body(report, boundary, include_zip);
  // The backend may take its time over a report; only the whole exchange is bounded.
  request.total_timeout = total_limit;
  request.total_timeout_only = true;
  request.same_origin_redirects_only = true;  // the request carries the key
  long status = 0;
  std::string body;
  // The status is kept as soon as the head arrives, so a stream that fails later still has it.
  auto on_head = [&](const HttpResponse& head) {
    status = head.status;
    return true;
  };
  auto sink = [&](long, std::string_view chunk) {
    // Returning false stops the stream once the answer would pass the limit; the stream then fails
    // and the body is cleared below.
    if (body.size() + chunk.size() > http.max_whole_body_bytes) return false;
    body.append(chunk);
    return true;
  };
  auto response = HttpClient(http).stream(request, on_head, sink);
  // A status of 0 means no head ever arrived.
  if (!response && status == 0) return upload_failure(response.error());
  // Once a status has come, a body that could not be read whole counts as empty: the status
  // decides.
  if (!response) body.clear();
  return read_answer(response ? response->status : status, body);
}

// UTC, written as YYYYMMDD-HHMMSS after the prefix, so names sort in time order.
std::string report_file_stem(int64_t now_unix) {
  std::time_t seconds = static_cast<std::time_t>(now_unix);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string("Quorvel-report-") + text;
}

Result<std::filesystem::path> save_report_zip(const std::filesystem::path& folder, int64_t now_unix,
                                              std::string_view zip) {
  std::string stem = report_file_stem(now_unix);
  for (int n = 0; n <= kNumberedNames; ++n) {
    std::string name = stem + (n == 0 ? "" : "-" + std::to_string(n)) + ".zip";
    std::filesystem::path path = folder / name;
    // CreateNew fails on an existing name instead of replacing the file.
    auto created = open_work_file(path, WorkFile::CreateNew);
    if (!created) {
      // Only a taken name moves on to the next number; any other open error ends the save.
      if (created.error().code == work_file_error::kExists) continue;
      return Error{"save", "Couldn't save to the Desktop: " + created.error().message};
    }
    // A report cut short (by a full disk) goes again: the user could send it on as the whole.
    if (auto written = write_new_file(std::move(*created), path, zip); !written) {
      return Error{"save", "Couldn't write the file: " + written.error().message};
    }
    return path;
  }
  return Error{"save", "Couldn't pick a file name on the Desktop."};
}

}  // namespace quorvel
