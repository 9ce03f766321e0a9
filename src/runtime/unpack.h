// Unpacking a verified runtime or models archive into a fresh work folder, and checking the
// unpacked tree against the manifest at its root: every listed file present with its size and
// SHA-256, and no file more. Called by the runtime install on its worker thread; both block.
// Every failure is a lower-case fragment for the install's sentence to the user.
//
// The archive has passed the backend's checksum, so the limits here guard against a broken or
// hostile release rather than the network: the files and folders the entries make and their
// stated total (the cap that every unpacking of the program shares, with limits of its own for a
// runtime and for a models pack), each entry's stated size, and the manifest's own size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/zip_read.h"

namespace quorvel {

inline constexpr const char* kRuntimeManifestName = "runtime_manifest.json";
inline constexpr const char* kRuntimeVersionKey = "runtime_version";
inline constexpr const char* kModelsManifestName = "manifest.json";
inline constexpr const char* kModelsVersionKey = "models_version";

// A runtime is about 100 MB in a few thousand files and folders, a models pack a few GB in a few
// large files; these leave room for many times that.
inline constexpr uint64_t kUnpackedTotalLimit = uint64_t{8} << 30;
inline constexpr uint64_t kRuntimeEntryLimit = 50'000;
inline constexpr uint64_t kModelsEntryLimit = 10'000;
inline constexpr ZipUnpackCap kRuntimeUnpackCap{kUnpackedTotalLimit, kRuntimeEntryLimit,
                                                kFileSystemBlock};
inline constexpr ZipUnpackCap kModelsUnpackCap{kUnpackedTotalLimit, kModelsEntryLimit,
                                               kFileSystemBlock};
inline constexpr uint64_t kManifestSizeLimit = uint64_t{16} << 20;

struct UnpackLimits {
  ZipUnpackCap cap = kRuntimeUnpackCap;          // the entries, the folders they make, the bytes
  uint64_t manifest_bytes = kManifestSizeLimit;  // the manifest file
  unsigned hash_threads = 0;                     // 0: chosen from the processor count
};

// The limits of a models pack's unpacking.
inline constexpr UnpackLimits kModelsUnpackLimits{kModelsUnpackCap};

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

// What unzip_into learns about the files it writes, handed on to verify_runtime_manifest so that
// the check need not read them again: each file's size and SHA-256, hashed from the bytes as they
// were written, by the file's identity on disk (so neither a name that the file system folds nor a
// later entry of the same name can pair one file with another's hash).
class UnpackedFiles {
 public:
  // With a manifest name, the archive's manifest is read first: each file it lists is written no
  // further than one byte past its listed size (beyond that it is wrong whatever follows, and the
  // check says so by its size), and a manifest past its limit fails before anything is written.
  explicit UnpackedFiles(std::string manifest_name = "")
      : manifest_name_(std::move(manifest_name)) {}
  const std::string& manifest_name() const { return manifest_name_; }

  void record(dev_t device, ino_t inode, uint64_t size, std::string sha256);
  // The SHA-256 of the file as written, while it still has that identity and size; null for any
  // file that was not written so.
  const std::string* sha256_of(dev_t device, ino_t inode, uint64_t size) const;

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15u ^
                                   static_cast<uint64_t>(key.device));
    }
  };
  struct Written {
    uint64_t size;
    std::string sha256;
  };
  std::string manifest_name_;
  std::unordered_map<Key, Written, KeyHash> files_;
};

// Unpacks the ZIP `archive` into `destination` (which must exist); answers the number of files
// written. An entry whose name would leave the folder fails the whole operation; links are
// written as plain files holding the link text; only the nine permission bits carry over. An
// archive that the limits' cap refuses (its entries and the folders they make too many, or their
// stated bytes too large) fails before anything is written, and an entry that holds more than its
// stated size fails as soon as it passes it. With `unpacked`, each file is hashed as it is
// written, on a few threads beside the unpacking.
Result<uint64_t> unzip_into(const std::filesystem::path& archive,
                            const std::filesystem::path& destination,
                            UnpackedFiles* unpacked = nullptr, const UnpackLimits& limits = {});

// Compares `folder` with the manifest `manifest_name` at its root; answers the number of rows.
// The manifest is read row by row, never built whole in memory, and only up to its limit. A file
// that `unpacked` recorded is checked against its recorded hash; any other is read. A file counts
// as listed only when a row names it byte for byte; a name in a message is shown as display_name
// makes it.
Result<uint64_t> verify_runtime_manifest(const std::filesystem::path& folder,
                                         const std::string& manifest_name,
                                         const std::string& version_key,
                                         const std::string& expected_version,
                                         const UnpackedFiles* unpacked = nullptr,
                                         const UnpackLimits& limits = {});

// Appends the paths, relative to `root`, of all files below `folder`, as the bytes of their names
// on disk: a "\" is part of a name, and a name that is no UTF-8 stays as it is, so no two files
// ever come out as one path. A link to a folder is listed through.
void list_files_recursive(const std::filesystem::path& root, const std::filesystem::path& folder,
                          std::vector<std::string>& out);

std::string bad_manifest_row_error();
std::string unsafe_manifest_path_error();

// The fragment for a file that could not be created or written, from the system's error number:
// the system's text, and that the disk is full only when that is the cause.
std::string unpack_write_error(int error_number);

}  // namespace quorvel
