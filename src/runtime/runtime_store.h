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
#include "runtime/unpack.h"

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

// The file that makes an ".incoming-{V}" folder the install's own before anything is unpacked into
// it, so that the sweep knows a half-unpacked one. Once the unpacking is done the runtime's
// manifest is there to say the same, and the mark goes before the manifest check.
inline constexpr const char* kIncomingMarkName = ".quorvel-unpacking";

// Creates the mark in the fresh, empty folder `incoming`.
Result<void> mark_incoming(const std::filesystem::path& incoming);

// Removes the mark from `incoming` after `written` was unpacked there. A file the archive itself
// wrote at the mark's name is not ours to remove: it stays for the manifest check to judge.
void unmark_incoming(const std::filesystem::path& incoming, const UnpackedFiles& written);

// Removes the folders of `base` that an install left, other than `keep`: older versions and
// set-aside copies ("{V}", ".old-{V}-{seconds}", each holding the runtime's manifest as a regular
// file), half-unpacked or half-checked copies (".incoming-{V}" holding the mark or the manifest)
// and download parts (".download-{label}" holding only part files and the archive being joined).
// Anything else there (files, links, folders of other names or content) stays, however much it
// looks like a runtime. Does nothing while DaVinci Resolve runs; failures are skipped.
void remove_old_runtimes(const std::filesystem::path& base, const std::string& keep);

}  // namespace quorvel
