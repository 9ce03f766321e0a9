#include "shell/run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/startup.h"
#include "platform/sized_thread.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace quorvel {

namespace {

// Start-up stops here: one message, status 101, nothing cleaned up.
[[noreturn]] void stop_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

AppContext context_on_own_thread(const RunOptions& options) {
  std::optional<Result<AppContext>> built;
  auto started = run_on_sized_thread("build-context", options.context_thread_stack,
                                     [&] { built.emplace(options.build_context()); });
  if (!started) stop_startup("unable to create thread with 8MiB stack");
  if (!*built) {
    stop_startup("the generated application context failed during creation: " +
                 built->error().message);
  }
  return std::move(**built);
}

// GTK may take its own options out of argv, so it gets its copy only after ours was made.
void open_application(int& argc, char**& argv, const AppContext& context, shell::Bridge& bridge,
                      const RunOptions& options) {
  g_set_prgname(config::kPackageName);
  g_set_application_name(config::kProductName);
  const std::string failure = std::string("error while running ") + config::kProductName + ": ";
  if (!gtk_init_check(&argc, &argv)) stop_startup(failure + "cannot open the display");
  auto opened = shell::open_window(context, bridge, {options.window_title_follows_page});
  if (!opened) stop_startup(failure + opened.error().message);
}

}  // namespace

void run(int argc, char** argv, const RunOptions& options) {
  // Before anything starts a thread: it changes the environment that GTK and WebKit read.
  shell::prefer_classic_scrollbars();
  std::vector<std::string> launch_args(argv, argv + argc);
  // Lives until the process ends, like everything else built here: tasks may still be running
  // when the window closes.
  auto* bridge = new shell::Bridge(config::kPageOrigin);

  // The saved state, and the marker for the plug-in.
  Core* core = start_core([&](Services& services) {
                 services.paths = Paths::from_system();
                 services.http = built_in_http_settings();
                 services.launch_args = launch_args;
                 services.events = bridge->event_sink();
                 if (options.configure_services) options.configure_services(services);
               }).release();

  // The self-update component with its two key headers ("apikey", "Authorization"), registered
  // before the state and the commands.
  if (options.register_updater) {
    if (auto registered = options.register_updater(core->services); !registered) {
      stop_startup(registered.error().message);
    }
  }

  // The state under its lock, and the command table as the page's one handler.
  bridge->install_dispatcher(core->context());

  AppContext context = context_on_own_thread(options);

  open_application(argc, argv, context, *bridge, options);
  if (options.after_window_opens) options.after_window_opens(core->services);
  gtk_main();
  // Static destructors must not run under task threads that are still working.
  std::fflush(nullptr);
  std::_Exit(0);
}

int run(int argc, char** argv) { run(argc, argv, RunOptions{}); }

}  // namespace quorvel
