// The plug-in as an install leaves it: its bundle in the plug-ins folder. A state that records a
// plug-in version stands for an installed plug-in only with that plug-in's own bundle.
#pragma once

#include <filesystem>
#include <string>

#include "app/state.h"
#include "platform/paths.h"

namespace quorvel::testing {

// Places a bundle folder of that name, with a small Info.plist, in the plug-ins folder of
// `paths`; answers the bundle's path.
std::filesystem::path place_plugin_bundle(const Paths& paths,
                                          const std::string& name = "QuorvelPro.ofx.bundle");

// A state that records the Pro plug-in `version` and nothing else.
inline AppState pro_recorded(std::string version) {
  AppState state;
  state.installed_pro_version = std::move(version);
  return state;
}

// Saves `state` as the record (state.json) and, when `bundles`, places the bundle of each plug-in
// version it records: "QuorvelPro.ofx.bundle" for the Pro version, "Quorvel.ofx.bundle" for the
// plain one.
void record_state(const Paths& paths, const AppState& state, bool bundles = true);

}  // namespace quorvel::testing
