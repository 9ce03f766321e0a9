/*
 * Builds the program's base folders, either from the environment and password database or below
 * one test folder, and derives the user folders from an optional home.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvel {

namespace {

std::optional<fs::path> home_from_system() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf answers -1 when there is no fixed limit, and then 16384 bytes are used.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A home counts only with a zero return, a found entry and a non-empty directory.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Paths Paths::from_system() {
  Paths paths;
  paths.home = home_from_system();
  const char* tmp = std::getenv("TMPDIR");
  paths.temp = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  paths.root = "/";
  return paths;
}

Paths Paths::under(const fs::path& base) {
  Paths paths;
  paths.home = base / "home";
  paths.temp = base / "tmp";
  paths.root = base / "root";
  return paths;
}

std::optional<fs::path> Paths::app_support() const {
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

std::optional<fs::path> Paths::manager_support() const {
  auto support = app_support();
  if (!support) return std::nullopt;
  return *support / "QuorvelManager";
}

std::optional<fs::path> Paths::desktop() const {
  if (!home) return std::nullopt;
  return *home / "Desktop";
}

// Leading slashes go first, since joining an absolute path would discard root: "/Library/OFX" with
// root base/root gives base/root/Library/OFX.
fs::path Paths::system(std::string_view absolute) const {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / fs::path(absolute);
}

}  // namespace quorvel
