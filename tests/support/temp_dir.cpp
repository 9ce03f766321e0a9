/*
 * Gives each test a private folder made by mkdtemp and removed when the TempDir is destroyed. It
 * also has helpers that write, publish and read whole files as raw bytes. tree_of turns a folder
 * tree into a map, so two trees can be compared with one equality check.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX inside the buffer, so afterwards pattern names the folder
  // it created, which is made with owner-only access.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Paths TempDir::paths() const {
  Paths paths = Paths::under(path_);
  // Paths::under only names the folders; they are created here so the program finds them present.
  std::filesystem::create_directories(*paths.home);
  std::filesystem::create_directories(paths.temp);
  std::filesystem::create_directories(paths.root);
  return paths;
}

void write_text(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void publish_text(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path staged = path;
  staged += ".staged";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::rename(staged, path);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& root,
                                           const std::string& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = fs::relative(it->path(), root).string();
    // rfind at position 0 is a starts-with test. A skipped folder drops out together with
    // everything below it, since their relative names share the prefix.
    if (!skip.empty() && name.rfind(skip, 0) == 0) continue;
    // This check must come before is_regular_file, which follows links: a link to a file would
    // otherwise be recorded as the file's bytes.
    if (it->is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[name] = read_text(it->path());
    } else {
      tree[name] = "/";
    }
  }
  return tree;
}

}  // namespace quorvel::testing
