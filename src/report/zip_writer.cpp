/*
 * Builds ZIP archives in memory that come out the same for the same input. EntryCompressor pushes
 * pieces through one raw Deflate stream, keeping the CRC-32 and uncompressed size as it goes;
 * compress_entry does the same for content given whole. ZipWriter::add appends each entry's local
 * header and data to out_ and its central record to central_ at once. finish is then called once,
 * to join the central directory and end record.
 */
#include "report/zip_writer.h"

#include <zlib.h>

#include <limits>

namespace quorvel {

namespace {

constexpr uint16_t kVersionNeeded = 20;             // 2.0: Deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, so the attributes carry the mode
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagUtf8Name = 1 << 11;
constexpr uint16_t kDosTime = 0x0000;
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01
// Mode 0100644 (regular file, rw-r--r--) goes in the high 16 bits of the external attributes,
// where Unix readers look for it.
constexpr uint32_t kRegularFile0644 = 0100644u << 16;
constexpr int kLevel = 6;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// The end record stores the entry count in 16-bit fields.
constexpr uint64_t kMaxEntries = std::numeric_limits<uint16_t>::max();
// Fixed header sizes, not counting name, extra field or comment.
constexpr uint64_t kLocalHeader = 30;
constexpr uint64_t kCentralHeader = 46;
constexpr uint64_t kEndRecord = 22;

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Error zip_error(const char* what) { return Error{"zip", what}; }

}  // namespace

struct EntryCompressor::Stream {
  z_stream z{};
  bool ok = false;
};

EntryCompressor::EntryCompressor() : stream_(std::make_unique<Stream>()) {
  // Negative window bits give raw Deflate with no zlib header or Adler-32 trailer, which is what
  // ZIP method 8 stores.
  stream_->ok =
      deflateInit2(&stream_->z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

EntryCompressor::~EntryCompressor() {
  if (stream_->ok) deflateEnd(&stream_->z);
}

Result<void> EntryCompressor::run(std::string_view piece, int flush) {
  if (!stream_->ok) return zip_error("The compressor could not be started.");
  z_stream& z = stream_->z;
  // zlib's next_in is not const; deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  unsigned char buffer[65536];
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    int rc = ::deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return zip_error("The compressor failed.");
    entry_.data.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    // With Z_NO_FLUSH, free room left in the buffer means all input was taken. Finishing may need
    // several buffers, so the loop runs until Z_STREAM_END.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return success();
  }
}

Result<void> EntryCompressor::add(std::string_view piece) {
  // Keeps the running size below 0xFFFFFFFF, so it fits the 32-bit size fields without ZIP64.
  if (entry_.size + piece.size() >= kMax32) {
    return zip_error("A file is too large for the report archive.");
  }
  // The CRC is taken over uncompressed bytes, chained across pieces from 0.
  entry_.crc = static_cast<uint32_t>(
      crc32_z(entry_.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
  entry_.size += piece.size();
  return run(piece, Z_NO_FLUSH);
}

Result<CompressedEntry> EntryCompressor::finish() && {
  // An empty final flush still closes the stream, so an entry with no pieces gives a valid empty
  // Deflate stream.
  if (auto done = run({}, Z_FINISH); !done) return done.error();
  return std::move(entry_);
}

Result<CompressedEntry> compress_entry(std::string_view content) {
  EntryCompressor compressor;
  if (auto added = compressor.add(content); !added) return added.error();
  return std::move(compressor).finish();
}

Result<void> ZipWriter::add(std::string_view name, const CompressedEntry& entry) {
  uint64_t offset = out_.size();
  // The name length must fit 16 bits. Sizes and the end of this local entry must fit 32 bits.
  if (name.size() > std::numeric_limits<uint16_t>::max() || count_ + 1 > kMaxEntries ||
      entry.data.size() > kMax32 || entry.size > kMax32 ||
      offset + kLocalHeader + name.size() + entry.data.size() > kMax32) {
    return zip_error("The report archive grew too large.");
  }
  // Bit 11 is set only for non-ASCII names.
  uint16_t flags = is_ascii(name) ? 0 : kFlagUtf8Name;
  // These fields appear in the same order in the local header and the central record.
  auto common = [&](std::string& out) {
    put16(out, kVersionNeeded);
    put16(out, flags);
    put16(out, kMethodDeflate);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, entry.crc);
    put32(out, static_cast<uint32_t>(entry.data.size()));
    put32(out, static_cast<uint32_t>(entry.size));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);  // extra field
  };
  put32(out_, 0x04034b50);
  common(out_);
  out_ += name;
  out_ += entry.data;

  put32(central_, 0x02014b50);
  put16(central_, kVersionMadeBy);
  common(central_);
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, kRegularFile0644);
  put32(central_, static_cast<uint32_t>(offset));
  central_ += name;
  ++count_;
  return success();
}

uint64_t ZipWriter::finished_size_with(std::string_view name, const CompressedEntry& entry) const {
  // On an empty writer, name "a.log" and 100 data bytes give 30+46+2·5+100+22 = 208.
  return out_.size() + central_.size() + kLocalHeader + kCentralHeader + 2 * name.size() +
         entry.data.size() + kEndRecord;
}

Result<std::string> ZipWriter::finish() && {
  uint64_t offset = out_.size();
  // The central directory's offset and size are 32-bit fields in the end record.
  if (offset + central_.size() + kEndRecord > kMax32)
    return zip_error("The report archive grew too large.");
  out_ += central_;
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<uint16_t>(count_));
  put16(out_, static_cast<uint16_t>(count_));
  put32(out_, static_cast<uint32_t>(central_.size()));
  put32(out_, static_cast<uint32_t>(offset));
  put16(out_, 0);  // comment
  return std::move(out_);
}

}  // namespace quorvel
