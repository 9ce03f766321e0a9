/*
 * Writes what an installed plug-in leaves on disk for tests: the saved state and, when asked, a
 * bundle folder for each version it records.
 */
#include "support/installed_plugin.h"

#include <stdexcept>

#include "install/ofx_cache.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

std::filesystem::path place_plugin_bundle(const Paths& paths, const std::string& name) {
  std::filesystem::path bundle = ofx_plugins_dir(paths) / name;
  write_text(bundle / "Contents" / "Info.plist", "<plist/>");
  return bundle;
}

void record_state(const Paths& paths, const AppState& state, bool bundles) {
  // A failed save throws, so a test never goes on with a missing record.
  if (!save_state(paths, state)) throw std::runtime_error("the state could not be saved");
  if (!bundles) return;
  // Each bundle is placed only when its version is set; a state with neither gets none.
  if (state.installed_pro_version) place_plugin_bundle(paths, std::string(kProBundleName));
  if (state.installed_plugin_version) place_plugin_bundle(paths, std::string(kPlainBundleName));
}

}  // namespace quorvel::testing
