// Unpacking a verified runtime or models archive into a fresh work folder, and checking the
// unpacked tree against the manifest at its root: every listed file present with its size and
// SHA-256, and no file more. Called by the runtime install on its worker thread; both block.
// Every failure is a lower-case fragment for the install's sentence to the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quorvel {

inline constexpr const char* kRuntimeManifestName = "runtime_manifest.json";
inline constexpr const char* kRuntimeVersionKey = "runtime_version";
inline constexpr const char* kModelsManifestName = "manifest.json";
inline constexpr const char* kModelsVersionKey = "models_version";

struct ManifestFile {
  std::string path;  // relative to the tree's root, pieces separated by "/"
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const ManifestFile&) const = default;
};

struct RuntimeManifest {
  std::string version;  // the version key's text; empty when absent or not a text
  std::vector<ManifestFile> files;
  bool operator==(const RuntimeManifest&) const = default;
};

// Unpacks the ZIP `archive` into `destination` (which must exist); answers the number of files
// written. An entry whose name would leave the folder fails the whole operation; links are
// written as plain files holding the link text; only the nine permission bits carry over.
Result<uint64_t> unzip_into(const std::filesystem::path& archive,
                            const std::filesystem::path& destination);

// Compares `folder` with the manifest `manifest_name` at its root; answers the number of rows.
Result<uint64_t> verify_runtime_manifest(const std::filesystem::path& folder,
                                         const std::string& manifest_name,
                                         const std::string& version_key,
                                         const std::string& expected_version);

// Appends the paths, relative to `root` and with "/" separators, of all files below `folder`.
// A link to a folder is listed through.
void list_files_recursive(const std::filesystem::path& root, const std::filesystem::path& folder,
                          std::vector<std::string>& out);

std::string bad_manifest_row_error();
std::string unsafe_manifest_path_error();

// The fragment for a file that could not be created or written, from the system's error number:
// the system's text, and that the disk is full only when that is the cause.
std::string unpack_write_error(int error_number);

}  // namespace quorvel
