// A tiny program that updates itself, for the self-update's end-to-end test. It prints the
// version written in the VERSION file beside it and the scrollbar choice it found in its
// environment, then makes its own choice as the manager does; given a backend address and a
// public key, it then installs the newer version that backend offers and restarts into it with
// the same arguments, exactly as the manager does.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/update_commands.h"
#include "platform/files.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string version = read_file(program.parent_path() / "VERSION").value_or("unknown");
  const char* scrollbars = std::getenv("GTK_OVERLAY_SCROLLING");
  std::printf("running %s, scrollbars %s\n", version.c_str(), scrollbars ? scrollbars : "unset");
  set_own_environment_default("GTK_OVERLAY_SCROLLING", "0");
  if (argc < 3) return 0;

  Services services;
  services.http = built_in_http_settings();
  services.http.functions_base_url = argv[1];
  services.launch_args.assign(argv, argv + argc);
  UpdaterOptions options = built_in_updater_options(services.http);
  options.pubkey = argv[2];
  options.current_version = version;
  auto updater = make_updater(services.http, options);
  if (!updater) return 2;
  services.updater = *updater;

  Manager manager;
  CommandContext context{manager, services};
  Answer answer = cmd_install_manager_update(context, nlohmann::json::object());
  std::printf("answer %s\n", answer.json.c_str());
  return 0;
}
