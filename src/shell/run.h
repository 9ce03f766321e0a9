// The program's entry: start-up, the window and its event loop.
#pragma once

#include <cstddef>
#include <functional>

#include "app/context.h"
#include "app/update_commands.h"
#include "platform/result.h"
#include "platform/services.h"

namespace quorvel {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// What start-up takes from outside; the program uses the defaults. Tests replace single steps.
struct RunOptions {
  // Builds the self-update component with its two key headers and registers it, right after the
  // marker is written. An error stops start-up with its message ("updater header apikey" or
  // "updater header Authorization"). Empty: nothing is registered.
  std::function<Result<void>(Services&)> register_updater = quorvel::register_updater;
  std::function<Result<AppContext>()> build_context = [] { return quorvel::build_context(); };
  std::size_t context_thread_stack = kContextThreadStack;
  // Changes the world the commands reach once the program has built its own (the real-window
  // tests point the backend at their loopback stand-in).
  std::function<void(Services&)> configure_services;
  // Runs once the window is open, before the event loop (the window test's step emitter).
  std::function<void(Services&)> after_window_opens;
  bool window_title_follows_page = false;
};

// Does not return: the process ends when the window closes, or with status 101 and one message
// on standard error when start-up fails.
[[noreturn]] void run(int argc, char** argv, const RunOptions& options);
int run(int argc, char** argv);

}  // namespace quorvel
