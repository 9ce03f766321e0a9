// The program as the real-window tests run it with its real page: the one difference is the
// backend, the loopback stand-in whose functions address the test puts in QUORVEL_TEST_BACKEND.
#include <cstdlib>
#include <string>

#include "shell/run.h"

int main(int argc, char** argv) {
  quorvel::RunOptions options;
  if (const char* backend = std::getenv("QUORVEL_TEST_BACKEND")) {
    options.configure_services = [url = std::string(backend)](quorvel::Services& services) {
      services.http.functions_base_url = url;
    };
  }
  quorvel::run(argc, argv, options);
}
