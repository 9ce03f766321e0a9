// ZIP archives for tests, made with libzip: any entry name (also hostile ones) and link entries.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

struct ZipEntry {
  std::string name;     // stored as given; a name ending in "/" is a folder
  std::string content;  // the link's target for a link
  bool link = false;
};

// The archive's bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace quorvel::testing
