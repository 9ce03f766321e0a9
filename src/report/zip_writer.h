// A ZIP writer for archives that must come out the same byte for byte from the same input: every
// entry is Deflate at level 6, dated 1980-01-01 00:00:00, a regular file with mode 0644, no extra
// fields, no encryption, no ZIP64. Entries are compressed apart from the archive, so several can
// be compressed at once and still be written in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

struct CompressedEntry {
  uint32_t crc = 0;
  uint64_t size = 0;  // uncompressed
  std::string data;   // raw Deflate stream
};

Result<CompressedEntry> compress_entry(std::string_view content);

class ZipWriter {
 public:
  // Appends the entry's local header and data; fails when the archive would need ZIP64.
  Result<void> add(std::string_view name, const CompressedEntry& entry);
  // Appends the central directory and answers the archive.
  Result<std::string> finish() &&;

 private:
  std::string out_;
  std::string central_;
  uint64_t count_ = 0;
};

}  // namespace quorvel
