// The program as the real-window test runs it: the test page is built in instead of the real one,
// the window's title follows the page's (the test reads the outcome there), and a worker thread
// keeps emitting one step event so the page can check that events from any thread reach it.
#include <chrono>
#include <thread>

#include "shell/run.h"

int main(int argc, char** argv) {
  quorvel::RunOptions options;
  options.window_title_follows_page = true;
  options.after_window_opens = [](quorvel::Services& services) {
    std::thread([&services] {
      for (;;) {
        services.emit_step("done", "ok", "steps reach the page");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  };
  quorvel::run(argc, argv, options);
}
