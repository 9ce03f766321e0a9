// The start-up shared by the program and the development server: the world, the loaded state
// under its lock, and the marker for the plug-in.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/config.h"
#include "app/state.h"
#include "install/plugin_install.h"
#include "platform/services.h"
#include "runtime/runtime_store.h"

namespace quorvel {

struct Core {
  Services services;
  Manager manager;
  // What killed plug-in installs left behind, swept beside the window's start so that a large
  // leftover never holds it up; joined before the rest of the core goes.
  std::jthread leftovers_sweep;

  CommandContext context() { return {manager, services}; }
};

// The backend settings compiled into this build.
HttpSettings built_in_http_settings();

// Loads the state, rewrites manager.json, puts the state under the Manager lock, puts right what a
// killed runtime install left in the runtime folder and starts the sweep of plug-in install
// leftovers.
// `services` is filled in place by `configure` (after this program's version) before anything
// reads it.
template <class Configure>
std::unique_ptr<Core> start_core(Configure configure) {
  auto core = std::make_unique<Core>();
  core->services.app_version = config::kAppVersion;
  configure(core->services);
  *core->manager.lock() = load_state(core->services.paths);
  write_manager_marker(core->services.paths, core->services.now_unix());
  // Before the page first reads the runtime: a swap or a removal killed midway is put right.
  tidy_runtime_store(core->services.paths);
  core->leftovers_sweep =
      std::jthread([paths = core->services.paths] { remove_plugin_leftovers(paths); });
  return core;
}

}  // namespace quorvel
