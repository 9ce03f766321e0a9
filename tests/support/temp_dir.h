// A fresh folder for one test, removed when the test ends.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/paths.h"

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Paths for the program with home, temp and root all inside this folder (created).
  Paths paths() const;

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating the parent folders.
void write_text(const std::filesystem::path& path, const std::string& bytes);
// Writes `bytes` beside `path` and renames the file into place, for a reader in another process
// or thread that reads it as soon as it is there: the file appears whole.
void publish_text(const std::filesystem::path& path, const std::string& bytes);
std::string read_text(const std::filesystem::path& path);

// Everything below `root` as it stands, by relative name: a file's bytes, a link's target after
// "-> " (never followed), "/" for a folder. Names that begin with `skip` are left out.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root,
                                           const std::string& skip = {});

}  // namespace quorvel::testing
