// Reading ZIP archives with libzip: the owners of an open archive and of an open entry, the
// library's text for an error code, and the size rules that keep an archive from unpacking to more
// than it states. Both the runtime's and the plug-in's unpacking use them.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quorvel {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntryPtr = std::unique_ptr<zip_file_t, ZipCloser>;

// libzip's description of one of its error codes.
std::string zip_error_text(int code);

// Error codes of the size checks below; with kUnreadable the message is libzip's text.
namespace zip_size_error {
inline constexpr const char* kUnreadable = "unreadable";   // libzip could not read it
inline constexpr const char* kTooLarge = "too_large";      // the stated sizes add up past the cap
inline constexpr const char* kTooMany = "too_many";        // more entries than the cap allows
inline constexpr const char* kPastStated = "past_stated";  // an entry holds more than it states
}  // namespace zip_size_error

// What one file-system block holds: the least that any file or folder takes on disk.
inline constexpr uint64_t kFileSystemBlock = 4096;

// What an archive may unpack to, judged from its directory alone. A folder or an empty file
// states 0 bytes yet takes a block and an inode, so a few megabytes of such entries could fill a
// disk within any byte cap: each entry counts at least `entry_floor` bytes, and there are at most
// `entries` of them.
struct ZipUnpackCap {
  uint64_t bytes = UINT64_MAX;
  uint64_t entries = UINT64_MAX;
  uint64_t entry_floor = 0;
};

// Each entry's uncompressed size as the archive's directory states it, in archive order. A few
// kilobytes of compressed entries can state gigabytes, so an archive with more entries than the
// cap allows (kTooMany), or whose stated sizes, each raised to the entry floor, add up to more than
// the cap's bytes (kTooLarge), is refused before anything of it is unpacked.
Result<std::vector<uint64_t>> zip_stated_sizes(zip_t* archive, const ZipUnpackCap& cap);

// The same with a cap on the stated bytes only.
inline Result<std::vector<uint64_t>> zip_stated_sizes(zip_t* archive, uint64_t cap) {
  return zip_stated_sizes(archive, ZipUnpackCap{cap});
}

// Reads the next piece of an open entry whose directory states `stated` bytes, `so_far` of them
// read already, into `into`: answers the number of bytes read (0 at the entry's end) and adds
// it to `so_far`. The stated sizes are what an unpacking checked its cap against, so an entry
// that inflates past its own is stopped: no more than one byte past it is ever asked for, and
// that byte fails the read (kPastStated) rather than being answered.
Result<size_t> read_within_stated(zip_file_t* entry, std::span<char> into, uint64_t stated,
                                  uint64_t& so_far);

}  // namespace quorvel
