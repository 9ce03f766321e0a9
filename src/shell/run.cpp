#include "shell/run.h"

#include <cstdio>
#include <vector>

#include "app/startup.h"

namespace quorvel {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto core = start_core([&](Services& services) {
    services.paths = Paths::from_system();
    services.http = built_in_http_settings();
    services.launch_args = args;
  });
  std::fputs("the window is not part of this build yet\n", stderr);
  return 101;
}

}  // namespace quorvel
