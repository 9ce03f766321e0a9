/*
 * Builds the report dialog's answers: a preview of what a report would contain, an upload, and a
 * zip saved to the Desktop. Send and save share one preparation step. That step gathers the
 * installed versions and builds the report from the page's message, email and diagnostics choice.
 * Send rejects with a JSON object and save with plain text. The preview reads the log folders
 * directly and builds no report.
 */
#include "app/report_commands.h"

#include "app/config.h"
#include "app/status.h"
#include "build_settings.h"
#include "platform/opener.h"
#include "platform/text.h"
#include "report/log_files.h"
#include "report/report_upload.h"
#include "report/report_zip.h"
#include "runtime/runtime_dir.h"

namespace quorvel {

namespace {

using nlohmann::ordered_json;

// 2,097,152 is 2 × 1024 × 1024, matching the "last 2 MB" wording in the preview notes.
constexpr uint64_t kSentInFullBytes = 2'097'152;
constexpr int kMaxMb = 8;

ordered_json item(const char* name, const char* what) { return {{"name", name}, {"what", what}}; }

ordered_json made_file(const char* name, const char* from, const char* note) {
  return {{"name", name}, {"from", from}, {"bytes", 0}, {"note", note}};
}

ordered_json info_fields() {
  return ordered_json::array({
      item("schema", "Report format number"),
      item("generated_at_unix", "When the report was made"),
      item("manager_version", "Plugin Manager version"),
      item("plugin_version", "Installed Quorvel plug-in version"),
      item("runtime_version", "Installed Ombrine runtime version"),
      item("models_version", "Installed Ombrine models version"),
      item("os", "Operating system and version"),
      item("arch", "CPU type (for example x86_64 or aarch64)"),
      item("gpu", "Graphics card name and driver version"),
      item("resolve_version", "DaVinci Resolve version, if it can be found"),
      item("included_files", "The list of files in this zip"),
  });
}

// The report stage both commands share; a build that throws is reported, never let through.
Result<SharedReport> prepared_report(CommandContext& context, const nlohmann::json& args) {
  // args.at and get throw nlohmann exceptions, which derive from std::exception, when a field is
  // missing or has the wrong type, so such a request is answered as a "build" error as well.
  try {
    return build_report(context.services, report_versions(context.manager, context.services),
                        args.at("message").get<std::string>(), args.at("email").get<std::string>(),
                        args.at("includeDiagnostics").get<bool>());
  } catch (const std::exception&) {
    return report_error("build", "Couldn't prepare the report.");
  }
}

std::string report_rejection(const ReportError& error) {
  return ordered_json{{"kind", error.code}, {"message", error.message}}.dump();
}

}  // namespace

ReportVersions report_versions(Manager& manager, const Services& services) {
  ReportVersions versions;
  versions.manager_version = config::kAppVersion;
  // The Guard is a temporary that lives until the end of this statement, so the Manager lock
  // covers only the plug-in lookup; the runtime and models versions below are read without it.
  InstalledPlugin installed = installed_plugin(*manager.lock(services.paths), services.paths);
  // A recorded Pro version is reported in place of the plain plug-in version.
  versions.plugin_version =
      installed.pro_version ? installed.pro_version : installed.plugin_version;
  versions.runtime_version = installed_runtime_version(services.paths);
  versions.models_version = installed_models_version(services.paths);
  return versions;
}

ordered_json build_report_preview(const Services& services, bool include_diagnostics) {
  LogFolders folders = log_folders(services.paths);
  ordered_json files = ordered_json::array();
  if (include_diagnostics) {
    // These two made files carry bytes 0 because they exist only once the report is built.
    files.push_back(made_file("info.json", "made when you press Send",
                              "The fields listed under \"Computer details\" below"));
    files.push_back(
        made_file("message.txt", "made when you press Send", "Your message and email, as typed"));
    for (const auto& entry : report_log_entries(collect_log_files(folders), folders.excluded)) {
      // The boundary is inclusive: a log of exactly 2,097,152 bytes is noted as sent in full, and
      // one byte more is noted as cut to its last 2 MB.
      files.push_back({{"name", entry.zip_name},
                       {"from", lossy_utf8(entry.path.native())},
                       {"bytes", entry.size},
                       {"note", entry.size <= kSentInFullBytes ? "sent in full"
                                                               : "only the last 2 MB is sent"}});
    }
  } else {
    // Without diagnostics only message.txt is listed, and info_fields below is an empty array.
    files.push_back(made_file("message.txt", "made when you save to the Desktop",
                              "Your message and email only (only in a saved copy)"));
  }
  return {
      {"include_diagnostics", include_diagnostics},
      {"files", files},
      {"info_fields", include_diagnostics ? info_fields() : ordered_json::array()},
      {"always_sent",
       ordered_json::array({item("message", "What you typed in \"What happened?\""),
                            item("email", "The email you typed (optional)"),
                            item("manager_version, plugin_version, runtime_version, models_version",
                                 "The Quorvel versions installed on this computer")})},
      {"never_sent",
       {"Quorvel's protected data files and LUTs", "Your footage, stills, projects, or any media",
        "Any other file or folder not listed above"}},
      {"notes",
       {"Log files can contain file and project names from your session.",
        "Anything that looks like a token or licence key is blanked out before it is sent."}},
      {"max_mb", kMaxMb},
  };
}

Answer cmd_report_preview(CommandContext& context, const nlohmann::json& args) {
  return Answer::value(
      build_report_preview(context.services, args.at("includeDiagnostics").get<bool>()).dump());
}

Answer cmd_report_send(CommandContext& context, const nlohmann::json& args) {
  auto report = prepared_report(context, args);
  if (!report) return Answer::rejection(report_rejection(report.error()));
  // includeDiagnostics was already read successfully in prepared_report, so this at() does not
  // throw.
  auto code =
      upload_report(context.services.http, **report, args.at("includeDiagnostics").get<bool>(),
                    context.services.random_bytes);
  if (!code) return Answer::rejection(report_rejection(code.error()));
  // The report cache is emptied only after the upload returns a code; a rejected send leaves it as
  // it was.
  report_cache().clear();
  return Answer::value(ordered_json{{"code", *code}}.dump());
}

Answer cmd_report_save(CommandContext& context, const nlohmann::json& args) {
  auto report = prepared_report(context, args);
  if (!report) return Answer::failure(report.error().message);
  // Without a Desktop the zip goes to the working directory.
  std::filesystem::path folder =
      context.services.paths.desktop().value_or(std::filesystem::path("."));
  auto saved = save_report_zip(folder, context.services.now_unix(), (*report)->zip);
  if (!saved) return Answer::failure(saved.error().message);
  (void)open_target(folder.native());
  // A folder that cannot be opened does not fail the save. If absolute reports an error, the
  // answer carries the path exactly as save_report_zip returned it.
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(*saved, error);  // "." without a home
  return Answer::value(ordered_json{{"path", lossy_utf8((error ? *saved : full).native())},
                                    {"email", build::kSupportEmail}}
                           .dump());
}

}  // namespace quorvel
