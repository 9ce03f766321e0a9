// The program as the real-window tests run it with its real page: the differences are the
// backend, the loopback stand-in whose functions address the test puts in QUORVEL_TEST_BACKEND,
// and the machine's root folder (where the plug-ins folder is), which the test puts in
// QUORVEL_TEST_ROOT.
#include <cstdlib>
#include <string>

#include "shell/run.h"

int main(int argc, char** argv) {
  quorvel::RunOptions options;
  const char* backend = std::getenv("QUORVEL_TEST_BACKEND");
  const char* root = std::getenv("QUORVEL_TEST_ROOT");
  options.configure_services = [backend = std::string(backend ? backend : ""),
                                root = std::string(root ? root : "")](quorvel::Services& services) {
    if (!backend.empty()) services.http.functions_base_url = backend;
    if (!root.empty()) services.paths.root = root;
  };
  quorvel::run(argc, argv, options);
}
