// A ZIP writer for archives that must come out the same byte for byte from the same input: every
// entry is Deflate at level 6, dated 1980-01-01 00:00:00, a regular file with mode 0644, no extra
// fields, no encryption, no ZIP64. Entries are compressed apart from the archive, so several can
// be compressed at once and still be written in a fixed order.
#pragma once

#include <cstdint>
#include <memory>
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

// Compresses an entry that arrives in pieces; the bytes are those of compress_entry on the whole.
class EntryCompressor {
 public:
  EntryCompressor();
  ~EntryCompressor();
  EntryCompressor(const EntryCompressor&) = delete;
  EntryCompressor& operator=(const EntryCompressor&) = delete;

  Result<void> add(std::string_view piece);
  Result<CompressedEntry> finish() &&;

 private:
  Result<void> run(std::string_view piece, int flush);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  CompressedEntry entry_;
};

class ZipWriter {
 public:
  // Room for an archive of about this size: only the bytes written are ever touched, so a
  // generous guess costs no memory and spares the copies of a growing buffer.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // Appends the entry's local header and data; fails when the archive would need ZIP64.
  Result<void> add(std::string_view name, const CompressedEntry& entry);
  // The size of the finished archive if this entry were the last one added; it only grows, so
  // a builder can stop as soon as it passes a limit.
  uint64_t finished_size_with(std::string_view name, const CompressedEntry& entry) const;
  // The bytes held so far: the entries written and their central records.
  uint64_t size() const { return out_.size() + central_.size(); }
  // Appends the central directory and answers the archive.
  Result<std::string> finish() &&;

 private:
  std::string out_;
  std::string central_;
  uint64_t count_ = 0;
};

}  // namespace quorvel
