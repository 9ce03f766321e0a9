// ZIP archives for tests, made with libzip: any entry name (also hostile ones) and link entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ZipEntry {
  std::string name;     // stored as given; a name ending in "/" is a folder
  std::string content;  // the link's target for a link
  bool link = false;
  // The uncompressed size the headers claim in place of the real one, for an archive that
  // inflates to more than it says.
  std::optional<uint32_t> stated = std::nullopt;
};

// The archive's bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace quorvel::testing
