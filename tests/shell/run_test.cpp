// Start-up failures: each stops the process with status 101 and its one message on standard
// error. Each case runs `run` in a child process with HOME in a temporary folder.
#include "shell/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

// Gives each test a fresh HOME inside a temporary folder, so the marker that start-up writes lands
// there. argv_ is a null-terminated argument list with "--report", and argc_ leaves out the null.
class RunFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }

  // Tests check this file after a failed run, which shows that the marker is written before the
  // step that failed.
  std::filesystem::path marker() const {
    return home_ / "Library/Application Support/Quorvel/manager.json";
  }

  char* argv_[3] = {const_cast<char*>("quorvel-plugin-manager"), const_cast<char*>("--report"),
                    nullptr};
  int argc_ = 2;
  testing::TempDir dir_;
  std::filesystem::path home_;
};

// The self-update registration sees the marker written and the launch arguments copied.
RunOptions updater_fails_with(const char* message) {
  RunOptions options;
  // The callback returns "steps out of order" unless the marker exists and launch_args equals
  // argv. The exact message expected on standard error therefore proves that run writes the marker
  // and copies the arguments before it registers the updater.
  options.register_updater = [message](Services& services) -> Result<void> {
    bool marker = std::filesystem::exists(*services.paths.app_support() / "Quorvel/manager.json");
    bool args =
        services.launch_args == std::vector<std::string>{"quorvel-plugin-manager", "--report"};
    if (!marker || !args) return Error{"test", "steps out of order"};
    return Error{"updater", message};
  };
  // If run went on past the updater failure, this error would be printed instead, and the exact
  // message match would fail.
  options.build_context = []() -> Result<AppContext> { return Error{"test", "context built"}; };
  return options;
}

TEST_F(RunFailure, UpdaterHeaderApikey) {
  EXPECT_EXIT(run(argc_, argv_, updater_fails_with("updater header apikey")), ExitedWithCode(101),
              Eq("updater header apikey\n"));
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(RunFailure, UpdaterHeaderAuthorization) {
  EXPECT_EXIT(run(argc_, argv_, updater_fails_with("updater header Authorization")),
              ExitedWithCode(101), Eq("updater header Authorization\n"));
}

TEST_F(RunFailure, ContextThreadCannotStart) {
  RunOptions options;
  // A one-byte stack cannot be used to create the thread, so run prints the thread-creation
  // message and exits with 101.
  options.context_thread_stack = 1;
  EXPECT_EXIT(run(argc_, argv_, options), ExitedWithCode(101),
              Eq("unable to create thread with 8MiB stack\n"));
}

TEST_F(RunFailure, ContextFailsToBuildOnItsEightMebibyteThread) {
  RunOptions options;
  // Runs on the context thread and reads that thread's real stack size. It reports "faulty build"
  // only when the size is at least kContextThreadStack, so the expected message proves the thread
  // got its full stack.
  options.build_context = []() -> Result<AppContext> {
    pthread_attr_t attr;
    std::size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return Error{"context", stack >= kContextThreadStack ? "faulty build" : "small stack"};
  };
  EXPECT_EXIT(run(argc_, argv_, options), ExitedWithCode(101),
              Eq("the generated application context failed during creation: faulty build\n"));
}

TEST_F(RunFailure, ApplicationCannotBeBuiltWithoutADisplay) {
  // With no display variables and GDK forced to X11, GTK cannot open a display. The marker still
  // exists afterwards, because it is written before the window is built.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        run(argc_, argv_, RunOptions{});
      },
      ExitedWithCode(101),
      Eq("error while running Quorvel Plugin Manager: cannot open the display\n"));
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace quorvel
