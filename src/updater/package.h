// The update package on disk: a .tar.gz holding one application folder, unpacked with every entry
// checked first (no absolute path, no "..", no link that leaves the folder, nothing but files,
// folders and links), and the swap that puts the new folder in place of the installed one.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace quorvel {

// Unpacks `archive` into `destination` (created; must not exist) and answers the one application
// folder at its top. Stops at the first unsafe entry; what was unpacked until then stays in
// `destination` for the caller to remove.
Result<std::filesystem::path> unpack_package(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

// Puts `replacement` in place of `installed`: the installed folder is first moved to `backup`
// and put back when the new one cannot be moved in. Both renames stay on one file system
// (callers keep the three paths beside each other). The backup is removed on success.
Result<void> swap_folder(const std::filesystem::path& installed,
                         const std::filesystem::path& replacement,
                         const std::filesystem::path& backup);

}  // namespace quorvel
