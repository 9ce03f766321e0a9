/*
 * Checks how Paths fills home and temp from the environment, falling back when a variable is
 * missing or empty, and how a Paths made under a test root puts per-user folders below its home
 * and machine-wide paths below its root.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel {
namespace {

// Looks up the current user id in the password database so the expected home matches this machine;
// with no entry it is an empty path.
fs::path password_database_home() {
  passwd* entry = getpwuid(getuid());
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

TEST(Paths, HomeComesFromHomeElseThePasswordDatabase) {
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(Paths::from_system().home, fs::path("/somewhere/else"));
  unsetenv("HOME");
  EXPECT_EQ(Paths::from_system().home, password_database_home());
  // An empty HOME counts as unset and falls back to the database, like the unset case above.
  setenv("HOME", "", 1);
  EXPECT_EQ(Paths::from_system().home, password_database_home());
}

TEST(Paths, TempComesFromTmpdirElseSlashTmp) {
  setenv("TMPDIR", "/var/scratch", 1);
  EXPECT_EQ(Paths::from_system().temp, fs::path("/var/scratch"));
  unsetenv("TMPDIR");
  EXPECT_EQ(Paths::from_system().temp, fs::path("/tmp"));
  EXPECT_EQ(Paths::from_system().root, fs::path("/"));
}

TEST(Paths, FoldersBelowHomeAndMachineWidePathsBelowRoot) {
  Paths paths = Paths::under("/t");
  EXPECT_EQ(paths.app_support(), fs::path("/t/home/Library/Application Support"));
  EXPECT_EQ(paths.desktop(), fs::path("/t/home/Desktop"));
  EXPECT_EQ(paths.system("/Library/OFX/Plugins"), fs::path("/t/root/Library/OFX/Plugins"));
  EXPECT_EQ(paths.system("/usr/bin/xcode-select"), fs::path("/t/root/usr/bin/xcode-select"));

  // A default Paths passes system paths through as they are, while under("/t") prefixes them with
  // /t/root.
  Paths real;
  EXPECT_EQ(real.system("/Library/OFX/Plugins"), fs::path("/Library/OFX/Plugins"));

  Paths homeless = Paths::under("/t");
  // Without a home the folders below it have no value rather than a path relative to nothing.
  homeless.home.reset();
  EXPECT_EQ(homeless.app_support(), std::nullopt);
  EXPECT_EQ(homeless.desktop(), std::nullopt);
}

}  // namespace
}  // namespace quorvel
