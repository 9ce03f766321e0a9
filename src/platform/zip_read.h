// Reading ZIP archives with libzip: the owners of an open archive and of an open entry, the
// library's text for an error code, and the one cap rule that every archive the program unpacks
// (the plug-in's release, the runtime, the models) is judged by before anything of it is written,
// with the size rule that keeps an entry from unpacking to more than it states.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What an archive may unpack to, judged from its directory alone. Every entry counts, and so does
// every folder that unpacking makes on the way to it: a file entry "a/b/c" makes "a" and "a/b" as
// well, so a few thousand entries with deep names could make hundreds of thousands of folders. A
// folder counts once however many entries lie in it or name it. A folder or an empty file states
// 0 bytes yet takes a block and an inode, so a few megabytes of such entries could fill a disk
// within any byte cap: each entry and each folder counts at least `entry_floor` bytes, and there
// are at most `entries` of them in all.
struct ZipUnpackCap {
  uint64_t bytes = UINT64_MAX;
  uint64_t entries = UINT64_MAX;
  uint64_t entry_floor = 0;
};

// An entry name's pieces as they land below the folder it unpacks into: empty and "." pieces
// dropped, each ".." taking back the piece before it. None when the name is empty, absolute,
// holds a NUL byte or climbs above the folder at any point.
std::optional<std::vector<std::string_view>> enclosed_pieces(std::string_view name);

// The same pieces as a path relative to that folder; an empty path for a name that lands on the
// folder itself ("a/..", ".").
std::optional<std::filesystem::path> enclosed_path(std::string_view name);

// Each entry's uncompressed size as the archive's directory states it, in archive order. A few
// kilobytes of compressed entries can state gigabytes or make a deep tree of folders, so an
// archive whose entries and the folders they make number more than the cap allows (kTooMany), or
// whose stated sizes, each entry and folder raised to the floor, add up to more than the cap's
// bytes (kTooLarge), is refused before anything of it is unpacked. A name ending in "/" is a
// folder; a name that enclosed_pieces refuses makes no folder. The work grows with the length of
// the directory, never with the depth of the folders.
Result<std::vector<uint64_t>> zip_stated_sizes(zip_t* archive, const ZipUnpackCap& cap);

// Why `cap` refused an archive, for the error code kTooMany or kTooLarge: a lower-case fragment,
// "the download holds more than N files and folders" or "the download would unpack to more than
// SIZE", that each unpacking puts into its own message.
std::string zip_cap_refusal(std::string_view code, const ZipUnpackCap& cap);

// Reads the next piece of an open entry whose directory states `stated` bytes, `so_far` of them
// read already, into `into`: answers the number of bytes read (0 at the entry's end) and adds
// it to `so_far`. The stated sizes are what an unpacking checked its cap against, so an entry
// that inflates past its own is stopped: no more than one byte past it is ever asked for, and
// that byte fails the read (kPastStated) rather than being answered.
Result<size_t> read_within_stated(zip_file_t* entry, std::span<char> into, uint64_t stated,
                                  uint64_t& so_far);

}  // namespace quorvel
