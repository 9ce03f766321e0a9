// The program's entry: start-up, the window and its event loop.
#pragma once

namespace quorvel {

// Does not return while the window is open; the process ends when the window closes.
int run(int argc, char** argv);

}  // namespace quorvel
