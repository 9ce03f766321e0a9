// The start-up shared by the program and the development server: the world, the loaded state
// under its lock, and the marker for the plug-in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/config.h"
#include "app/state.h"
#include "platform/services.h"

namespace quorvel {

struct Core {
  Services services;
  Manager manager;

  CommandContext context() { return {manager, services}; }
};

// The backend settings compiled into this build.
HttpSettings built_in_http_settings();

// Loads the state, rewrites manager.json and puts the state under the Manager lock.
// `services` is filled in place by `configure` (after this program's version) before anything
// reads it.
template <class Configure>
std::unique_ptr<Core> start_core(Configure configure) {
  auto core = std::make_unique<Core>();
  core->services.app_version = config::kAppVersion;
  configure(core->services);
  *core->manager.lock() = load_state(core->services.paths);
  write_manager_marker(core->services.paths, core->services.now_unix());
  return core;
}

}  // namespace quorvel
