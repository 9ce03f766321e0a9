// The plug-in as an install leaves it: its bundle in the plug-ins folder. A state that records a
// plug-in version stands for an installed plug-in only with it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace quorvel::testing {

// Places a bundle folder of that name, with a small Info.plist, in the plug-ins folder of
// `paths`; answers the bundle's path.
std::filesystem::path place_plugin_bundle(const Paths& paths,
                                          const std::string& name = "QuorvelPro.ofx.bundle");

}  // namespace quorvel::testing
