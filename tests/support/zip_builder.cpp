/*
 * Builds ZIP archives by having libzip write the entries into a temporary file, then reading the
 * bytes back. with_stated_sizes then patches the uncompressed-size fields of the entries that ask
 * for it. Their headers then claim a size their data does not have.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "support/temp_dir.h"

namespace quorvel::testing {

namespace {

// Reads count bytes starting at at, least significant first: the bytes 0x34 0x12 give 0x1234.
// bytes.at throws std::out_of_range past the end.
uint32_t little_endian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  }
  return value;
}

void put_little_endian(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Writes each entry's claimed size over the real one, in its central directory record and in its
// local header alike, so the two agree and only the data tells otherwise.
std::string with_stated_sizes(std::string zip, const std::vector<ZipEntry>& entries) {
  std::map<std::string, uint32_t> stated;
  for (const auto& entry : entries) {
    if (entry.stated) stated[entry.name] = *entry.stated;
  }
  if (stated.empty()) return zip;
  const std::string central("PK\1\2", 4);
  // Each "PK\1\2" starts a central directory record, and the next search begins past its 46 fixed
  // bytes. Within the record, the name length is at offset 28, the uncompressed size at 24, the
  // local header's offset at 42 and the name at 46. A local header keeps its uncompressed size at
  // 22.
  for (size_t at = zip.find(central); at != std::string::npos; at = zip.find(central, at + 46)) {
    size_t name_length = little_endian(zip, at + 28, 2);
    auto claimed = stated.find(zip.substr(at + 46, name_length));
    if (claimed == stated.end()) continue;
    size_t local = little_endian(zip, at + 42, 4);
    put_little_endian(zip, at + 24, claimed->second);
    put_little_endian(zip, local + 22, claimed->second);
  }
  return zip;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  std::filesystem::path path = dir / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index;
    // A name ending in "/" becomes a folder entry with no data.
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // A source that zip_file_add refused remains the caller's to free.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error("zip entry refused: " + entry.name);
    if (entry.link) {
      // The Unix mode in the upper 16 bits marks the entry as a symbolic link, so its content is
      // read as the link's target.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       0120777u << 16);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  // The TempDir and its file are gone once this returns; only the patched bytes are kept.
  return with_stated_sizes(read_text(path), entries);
}

}  // namespace quorvel::testing
