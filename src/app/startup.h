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
  // What killed runtime and plug-in installs left to remove, swept beside the window's start so
  // that a large leftover never holds it up; joined before the rest of the core goes.
  std::jthread leftovers_sweep;

  CommandContext context() { return {manager, services}; }
};

// The backend settings compiled into this build.
HttpSettings built_in_http_settings();

// Rewrites manager.json, puts back what killed runtime and plug-in installs left set aside, settles
// the record with a plug-in swap that a kill left noted, and starts the sweep of what killed
// runtime and plug-in installs left to remove.
// `services` is filled in place by `configure` (after this program's version) before anything
// reads it.
template <class Configure>
std::unique_ptr<Core> start_core(Configure configure) {
  auto core = std::make_unique<Core>();
  core->services.app_version = config::kAppVersion;
  configure(core->services);
  const Paths& paths = core->services.paths;
  write_manager_marker(paths, core->services.now_unix());
  // Before the page first reads the runtime or the plug-in, a swap killed midway is put back: a
  // rename or two. Then what is in place tells whether a noted plug-in swap happened, and the
  // record says so; a failure leaves the note, which every reading still applies.
  put_back_runtime_store(paths);
  put_back_plugin_swaps(paths);
  (void)core->manager.lock(paths).update({});
  remove_record_leftovers(paths);
  // Removals that kills stopped midway may take long (tens of thousands of files): they are
  // finished beside the page, each under its lock as a tidy, which a click that meets it waits for.
  core->leftovers_sweep = std::jthread([paths = core->services.paths] {
    tidy_runtime_store(paths);
    remove_plugin_leftovers(paths);
  });
  return core;
}

}  // namespace quorvel
