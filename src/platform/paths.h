// Where things live. Every absolute path the program uses is made here, so a test can point the
// whole program into a temporary folder: `home` for the user's folders, `root` in front of every
// machine-wide path ("/Library/...", "/Applications/...", "/usr/bin/xcode-select").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel {

namespace fs = std::filesystem;

struct Paths {
  std::optional<fs::path> home;  // none when no home folder can be determined
  fs::path temp;                 // the temporary folder
  fs::path root = "/";           // prefix for machine-wide paths; "/" in the program

  // The real ones: $HOME, else the password database; $TMPDIR, else /tmp.
  static Paths from_system();
  // A test's: everything below `base` (home = base/home, temp = base/tmp, root = base/root).
  static Paths under(const fs::path& base);

  // {home}/Library/Application Support; none without a home folder.
  std::optional<fs::path> app_support() const;
  // {home}/Library/Application Support/QuorvelManager, the manager's own folder (its state, its
  // locks); none without a home folder.
  std::optional<fs::path> manager_support() const;
  // {home}/Desktop; none without a home folder.
  std::optional<fs::path> desktop() const;
  // A machine-wide path such as "/Library/OFX/Plugins", placed under `root`.
  fs::path system(std::string_view absolute) const;
};

}  // namespace quorvel
