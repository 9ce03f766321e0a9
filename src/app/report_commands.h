// The report dialog's three commands: what a report would hold, sending it to the backend, and
// saving it to the Desktop instead.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "report/report_build.h"

namespace quorvel {

// This program's version and the installed plug-in, runtime and models versions, read under the
// Manager lock.
ReportVersions report_versions(Manager& manager, const Services& services);

// The ReportPreview record, keys in the order the page reads them.
nlohmann::ordered_json build_report_preview(const Services& services, bool include_diagnostics);

Answer cmd_report_preview(CommandContext& context, const nlohmann::json& args);
// Rejects with {"kind","message"}.
Answer cmd_report_send(CommandContext& context, const nlohmann::json& args);
// Rejects with the message text alone.
Answer cmd_report_save(CommandContext& context, const nlohmann::json& args);

}  // namespace quorvel
