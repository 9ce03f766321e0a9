#include "support/installed_plugin.h"

#include "install/ofx_cache.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

std::filesystem::path place_plugin_bundle(const Paths& paths, const std::string& name) {
  std::filesystem::path bundle = ofx_plugins_dir(paths) / name;
  write_text(bundle / "Contents" / "Info.plist", "<plist/>");
  return bundle;
}

}  // namespace quorvel::testing
