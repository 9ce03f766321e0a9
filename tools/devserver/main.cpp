// quorvel-devserver [--port N] [--root DIR] [--page DIR] [--backend URL]
// Starts like the program (state, marker, Manager; HOME from the environment) and serves the
// commands and the page on 127.0.0.1 until killed. --root puts machine-wide paths below DIR;
// --backend points the backend functions at URL (a loopback fixture backend in the browser tests).
// It ends with the process that started it.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "devserver.h"
#include "platform/files.h"

namespace {

struct Arguments {
  int port = 0;
  std::optional<std::filesystem::path> root;
  std::filesystem::path page = QUORVEL_PAGE_DIR;
  std::optional<std::string> backend;
};

std::optional<Arguments> parse(const std::vector<std::string>& args) {
  Arguments parsed;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[++i];
    if (args[i - 1] == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || port < 0 || port > 65535) return std::nullopt;
      parsed.port = static_cast<int>(port);
    } else if (args[i - 1] == "--root") {
      parsed.root = value;
    } else if (args[i - 1] == "--page") {
      parsed.page = value;
    } else if (args[i - 1] == "--backend") {
      parsed.backend = value;
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse(args);
  if (!parsed) {
    std::fputs("usage: quorvel-devserver [--port N] [--root DIR] [--page DIR] [--backend URL]\n",
               stderr);
    return 2;
  }
  // The browser tests start it in a session of its own, where the signals that end a test run
  // (a terminal's interrupt, a time limit's kill of the run's process group) do not reach it; a
  // server left behind would serve on for ever.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);

  auto events = std::make_shared<devserver::EventStream>();
  auto core = start_core([&](Services& services) {
    services.paths = Paths::from_system();
    if (parsed->root) services.paths.root = *parsed->root;
    services.http = built_in_http_settings();
    if (parsed->backend) services.http.functions_base_url = *parsed->backend;
    services.launch_args = args;
    services.events = events;
  });

  std::string token = devserver::random_token();
  if (token.empty()) {
    std::fputs("quorvel-devserver: no random source for the token\n", stderr);
    return 1;
  }
  devserver::DevServer server(*core, events, {parsed->page, token});
  int port = server.bind(parsed->port);
  if (port < 0) {
    int error = errno;
    std::string why = error == EADDRINUSE ? "the port is in use by another program"
                      : error != 0        ? system_error_text(error)
                                          : "the port cannot be bound";
    std::fprintf(stderr, "quorvel-devserver: cannot listen on 127.0.0.1:%d: %s\n", parsed->port,
                 why.c_str());
    return 1;
  }
  std::cout << "listening on http://127.0.0.1:" << port << " token " << token << std::endl;
  return server.serve() ? 0 : 1;
}
