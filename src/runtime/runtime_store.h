// The writing side of the runtime folder: runtime.json and the sweep of old folders. Plain file
// work on the calling thread, no lock. Used by the runtime install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/result.h"

namespace quorvel {

// (models version, models SHA-256)
using ModelsRecord = std::pair<std::string, std::string>;

// Writes {base}/runtime.json (pretty, keys sorted) through its ".tmp" sibling and one rename;
// `app_version` is this program's version, named as the record's writer. The error's message is
// the system's text; the old record stays whole on any failure.
Result<void> write_runtime_json(const Clock& clock, const std::filesystem::path& base,
                                const std::string& version, const std::string& zip_sha256,
                                const std::optional<ModelsRecord>& models,
                                std::string_view app_version);

// Removes the folders of `base` that an install left, other than `keep`: older versions, set-aside
// and half-checked copies ("{V}", ".old-{V}-{seconds}", ".incoming-{V}", each holding a runtime)
// and download parts (".download-{label}" holding only part files). Anything else there (files,
// links, folders of other names or content) stays. Does nothing while DaVinci Resolve runs;
// failures are skipped.
void remove_old_runtimes(const std::filesystem::path& base, const std::string& keep);

}  // namespace quorvel
