// Update packages for the self-update tests: minisign keys made at test time by the real
// minisign (never committed), packages it signs, .tar.gz archives made by tar or, for crafted
// entries, by Python's tarfile, and a snapshot of a folder to prove it was left unchanged.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct MinisignKeys {
  std::filesystem::path public_key, secret_key;
  // The form of the build setting: base64 of the whole public-key file.
  std::string setting() const;
};

// `minisign -G -W` into `dir` (created).
MinisignKeys make_minisign_keys(const std::filesystem::path& dir);

// `minisign -S -t trusted_comment` (with -l for the legacy form; no -t when the comment is
// empty): answers the .minisig file's text.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy = false);

// `tar -czf archive -C parent folder`.
void make_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& parent,
                 const std::string& folder);

// A crafted entry: kind "file" (content), "dir", "symlink" (target), "hardlink" (target).
struct TarEntry {
  std::string name;
  std::string kind;
  std::string data;
};
void make_crafted_tar_gz(const std::filesystem::path& archive,
                         const std::vector<TarEntry>& entries);

std::string base64_of(std::string_view bytes);

// Every entry below `dir` (links not followed): relative path -> "dir", "file:" + content or
// "link:" + target, with the permission bits.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The names in `dir`.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quorvel::testing
