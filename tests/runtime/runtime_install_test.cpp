#include "runtime/runtime_install.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/manager_lock.h"
#include "platform/sha256.h"
#include "runtime/download.h"
#include "runtime/runtime_dir.h"
#include "runtime/runtime_store.h"
#include "runtime/unpack.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/fake_tools.h"
#include "support/file_call_stop.h"
#include "support/runtime_packs.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::FakeTools;
using testing::FileCall;
using testing::models_pack;
using testing::part_path;
using testing::publish;
using testing::read_text;
using testing::runtime_pack;
using testing::TempDir;
using testing::tree_of;
using testing::write_text;

using Step = std::pair<std::string, std::string>;

const char* kStart = "Getting the Quorvel runtime for Ombrine…";
const char* kUnpacking = "Unpacking the Quorvel runtime…";
const char* kChecking = "Checking the Quorvel runtime…";
const char* kRefreshing = "Refreshing the Quorvel runtime download link…";

// The steps of a run that installs, without its progress lines.
std::vector<Step> a_whole_install(const std::string& version) {
  return {{"running", kStart},
          {"running", kUnpacking},
          {"running", kChecking},
          {"ok", "Quorvel runtime " + version + " installed (Ombrine is ready)."}};
}

// A pipe that one process waits on until the other writes a byte.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() { EXPECT_EQ(::pipe(fds), 0); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void raise() const {
    char byte = 's';
    EXPECT_EQ(::write(fds[1], &byte, 1), 1);
  }
  // Whether the byte came within `limit`.
  bool wait(std::chrono::milliseconds limit) const {
    pollfd ready{fds[0], POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::read(fds[0], &byte, 1) == 1;
  }
};

// A rename that fails for everything in a folder whose name begins with `prefix` (where the install
// unpacks) and works for the rest.
std::function<Result<void>(const fs::path&, const fs::path&)> failing_rename(std::string prefix,
                                                                             std::string error) {
  return [=](const fs::path& from, const fs::path& to) -> Result<void> {
    if (from.parent_path().filename().string().rfind(prefix, 0) == 0) return Error{"io", error};
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error{"io", ec.message()};
    return success();
  };
}

// A rename that kills the process when `stop` picks the move, and moves, never replacing,
// otherwise.
std::function<Result<void>(const fs::path&, const fs::path&)> killing_rename(
    std::function<bool(const fs::path& from, const fs::path& to)> stop) {
  return [=](const fs::path& from, const fs::path& to) -> Result<void> {
    if (stop(from, to)) ::raise(SIGKILL);
    if (int error_number = rename_no_replace(from, to)) {
      return Error{error_number == EEXIST ? kNameTaken : "io", system_error_text(error_number)};
    }
    return success();
  };
}

// `names` without the downloads, which a start leaves for the next install to go on with.
std::set<std::string> without_downloads(std::set<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return name.rfind(".download-", 0) == 0; });
  return names;
}

// The names in `names` that begin with `prefix`.
size_t count_prefixed(const std::set<std::string>& names, const std::string& prefix) {
  return std::count_if(names.begin(), names.end(),
                       [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

constexpr uid_t kNobody = 65534;

// As root, permission bits stop no one: the trees go to nobody, for a child that becomes nobody
// (become_nobody) to work in. Others keep their own trees, and permission bits stop them anyway.
void give_to_nobody(const std::vector<fs::path>& trees) {
  if (::geteuid() != 0) return;
  for (const fs::path& tree : trees) {
    ASSERT_EQ(::chown(tree.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
}

// In a child process: whether it now runs as nobody, or needed not to (see give_to_nobody).
bool become_nobody() {
  return ::geteuid() != 0 ||
         (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
}

class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    services.paths = dir.paths();
    services.http = backend.settings();
    services.sleep = [](std::chrono::milliseconds) {};
    services.clock = fixed_clock(1'800'000'000);
    services.app_version = "4.5.6";
    tools->set_exit("pgrep", 1);  // DaVinci Resolve is not running
    options.self_check_limit = 10s;
    options.download_limits.attempts = 1;
    options.download_limits.pause_step = 0ms;
    options.rename_policy = {2, 0ms};
  }

  void run(bool force = false) {
    install_runtime(
        services,
        [this](std::string_view status, std::string_view message) {
          steps.emplace_back(status, message);
          if (on_step) on_step(steps.back());
        },
        force, options);
  }
  // Runs in a child process that may write files of 1 MiB at most and is killed by the first
  // write past that; answers how the child ended (128 + the signal when killed), none when it
  // outlived its time limit.
  std::optional<int> run_killed_at_the_file_size_limit() {
    return testing::run_in_child(
        [&] {
          ::signal(SIGXFSZ, SIG_DFL);
          rlimit limit{1 << 20, 1 << 20};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
          run();
          return 0;
        },
        30s);
  }
  // `other` made the services of another window of the program on the same home and backend.
  void as_another_window(Services& other) const {
    other.paths = services.paths;
    other.http = services.http;
    other.sleep = services.sleep;
    other.clock = services.clock;
  }
  // Runs the install in a child process and answers how it ended (128 + the signal when killed).
  std::optional<int> run_in_child(bool force = false) {
    return testing::run_in_child(
        [&] {
          run(force);
          return 0;
        },
        30s);
  }
  // What comes after a killed run: the next start, or the next install (of what the backend then
  // offers).
  void then_start_or_install(bool install) {
    steps.clear();
    if (install) {
      run();
    } else {
      tidy_runtime_store(services.paths);
    }
  }
  // Publishes the runtime (and models when given) and installs them; the steps start afresh.
  void install_first(const std::string& version, const std::string& models) {
    publish(backend, kRuntimeProduct, version, runtime_pack(version));
    if (!models.empty()) publish(backend, kModelsProduct, models, models_pack(models));
    run();
    ASSERT_EQ(installed_runtime_version(services.paths), version) << dump_steps();
    steps.clear();
  }

  fs::path base() const { return *runtime_dir(services.paths); }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  nlohmann::json record() const {
    return nlohmann::json::parse(read_text(base() / "runtime.json"));
  }
  std::string slot() const { return read_runtime_message(services).value_or("<empty>"); }
  std::string dump_steps() const {
    std::string text;
    for (const auto& [status, message] : steps) text += status + ": " + message + "\n";
    return text;
  }
  // The steps without the download's progress lines.
  std::vector<Step> milestones() const {
    std::vector<Step> kept;
    for (const auto& step : steps) {
      if (step.second.rfind("Downloading the Quorvel runtime", 0) != 0 &&
          step.second.rfind("Joining", 0) != 0) {
        kept.push_back(step);
      }
    }
    return kept;
  }
  size_t requests_for(const std::string& path) const {
    auto all = backend.requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; });
  }
  static std::string failure(const std::string& cause) {
    return "Ombrine's runtime could not be installed: " + cause +
           ". Quorvel itself is fine; click Finish setup to try again.";
  }

  TempDir dir;
  FakeBackend backend;
  std::unique_ptr<FakeTools> tools =
      std::make_unique<FakeTools>(dir.path(), std::vector<std::string>{"pgrep"});
  Services services;
  RuntimeInstallOptions options;
  std::vector<Step> steps;
  std::function<void(const Step&)> on_step;
};

TEST_F(RuntimeInstall, AFreshInstallPlacesRuntimeAndModelsAndLeavesNothingElse) {
  store_runtime_message(services, "an earlier failure");
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 3);
  publish(backend, kModelsProduct, "7", models_pack("7"));
  run();

  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  EXPECT_EQ(slot(), "<empty>");
  EXPECT_EQ(installed_runtime_version(services.paths), "1.2.0");
  EXPECT_EQ(installed_models_version(services.paths), "7");
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
  EXPECT_TRUE(fs::is_regular_file(base() / "1.2.0/models/weights/model.bin"));
  EXPECT_EQ(record()["zip_sha256"], sha256_hex(runtime_pack("1.2.0")));
  EXPECT_EQ(record()["models_sha256"], sha256_hex(models_pack("7")));
  EXPECT_EQ(record()["installed_by"], "Quorvel Plugin Manager 4.5.6");
  // One progress line for both archives: 4 parts in all, the models being the last.
  bool saw_models_part = false;
  for (const auto& [status, message] : steps) {
    if (message.find("(part 4 of 4)") != std::string::npos) saw_models_part = true;
  }
  EXPECT_TRUE(saw_models_part) << dump_steps();
}

TEST_F(RuntimeInstall, TheSelfCheckRunsIsolatedInItsFolderWithoutPythonVariables) {
  setenv("PYTHONPATH", "/elsewhere", 1);
  setenv("pythonhome", "/elsewhere", 1);
  setenv("PYTHON", "x", 1);
  setenv("PYTHO", "kept", 1);  // too short to be one of Python's
  setenv("QV_KEEP", "kept", 1);
  install_first("1.2.0", "");

  fs::path runtime = base() / "1.2.0";
  EXPECT_EQ(read_text(runtime / ".self-check-args"),
            "-I\n" + (base() / ".incoming-1.2.0/runtime/qv_runtime_check.py").string() + "\n");
  EXPECT_EQ(read_text(runtime / ".self-check-stdin"), "");
  std::string env = read_text(runtime / ".self-check-env");
  for (const char* gone : {"PYTHONPATH=", "pythonhome=", "PYTHON="}) {
    EXPECT_EQ(env.find(std::string("\n") + gone), std::string::npos) << gone;
  }
  for (const char* kept : {"PYTHO=kept", "QV_KEEP=kept", "PATH=", "HOME="}) {
    EXPECT_NE(env.find(kept), std::string::npos) << kept;
  }
  EXPECT_NE(env.find("PWD=" + (base() / ".incoming-1.2.0/runtime").string()), std::string::npos);
}

TEST_F(RuntimeInstall, NothingToDoEmptiesTheSlotAndSendsNothing) {
  install_first("1.2.0", "7");
  store_runtime_message(services, "an earlier failure");
  auto before = backend.requests_of("get-download").size();
  run();
  EXPECT_TRUE(steps.empty()) << dump_steps();
  EXPECT_EQ(slot(), "<empty>");
  EXPECT_EQ(backend.requests_of("get-download").size(), before);
}

TEST_F(RuntimeInstall, ModelsAloneAreReplacedInsideTheInstalledRuntime) {
  install_first("1.2.0", "7");
  write_text(base() / "1.2.0/keep-me", "the runtime stays");
  auto zip = record()["zip_sha256"];
  publish(backend, kModelsProduct, "8", models_pack("8"));
  run();

  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  EXPECT_EQ(installed_models_version(services.paths), "8");
  EXPECT_EQ(read_text(base() / "1.2.0/models/weights/model.bin"), "weights 8");
  EXPECT_TRUE(fs::exists(base() / "1.2.0/keep-me"));
  EXPECT_EQ(record()["zip_sha256"], zip);
  EXPECT_EQ(names_in(base() / "1.2.0"),
            (std::set<std::string>{"bin", "lib", "models", "qv_runtime_check.py",
                                   "runtime_manifest.json", "keep-me", ".self-check-args",
                                   ".self-check-env", ".self-check-stdin"}));
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

TEST_F(RuntimeInstall, ForceReinstallsWhatIsCurrent) {
  install_first("1.2.0", "7");
  write_text(base() / "1.2.0/left-by-the-old-copy", "");
  run(/*force=*/true);
  EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.2.0 installed (Ombrine is ready)."));
  EXPECT_FALSE(fs::exists(base() / "1.2.0/left-by-the-old-copy"));
  EXPECT_EQ(installed_models_version(services.paths), "7");
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

TEST_F(RuntimeInstall, AForcedReinstallWhoseMoveFailsPutsTheOldRuntimeBack) {
  install_first("1.2.0", "7");
  write_text(base() / "1.2.0/the-old-copy", "");
  options.rename = failing_rename(".incoming-", "Device busy");
  run(/*force=*/true);

  std::string expected = failure("could not move the runtime into place (Device busy)");
  EXPECT_EQ(steps.back(), Step("error", expected));
  EXPECT_EQ(slot(), expected);
  EXPECT_EQ(installed_runtime_version(services.paths), "1.2.0");
  EXPECT_TRUE(fs::exists(base() / "1.2.0/the-old-copy"));
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

TEST_F(RuntimeInstall, TheModelsOfferFailingInstallsTheRuntimeAlone) {
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  publish(backend, kModelsProduct, "7", models_pack("7"));
  backend.function_for_product("get-download", kModelsProduct,
                               FakeReply::json(R"({"ok":false,"error":"server_error"})", 500));
  run();
  EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.2.0 installed (Ombrine is ready)."));
  EXPECT_EQ(installed_models_version(services.paths), std::nullopt);
  EXPECT_FALSE(record().contains("models_version"));
  EXPECT_FALSE(record().contains("models_sha256"));
}

TEST_F(RuntimeInstall, ARefusedLinkIsFetchedAgainAndTheFinishedPartsAreReused) {
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2, "a");
  backend.on(part_path(kRuntimeProduct, "1.2.0", 2, "a"),
             FakeReply::with(403, "expired", "text/plain"));
  on_step = [this](const Step& step) {
    if (step.second == kRefreshing)
      publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2, "b");
  };
  run();

  EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.2.0 installed (Ombrine is ready)."))
      << dump_steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step("running", kRefreshing)), 1);
  EXPECT_EQ(backend.requests_of("get-download").size(), 2u);
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.2.0", 1, "a")), 1u);
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.2.0", 1, "b")), 0u);
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.2.0", 2, "b")), 1u);
}

TEST_F(RuntimeInstall, ALinkRefusedTwiceEndsTheRunAndKeepsTheParts) {
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2);
  backend.on(part_path(kRuntimeProduct, "1.2.0", 2), FakeReply::with(403, "expired", "text/plain"));
  run();

  std::string expected =
      failure("the download server kept refusing the download link - try again later");
  EXPECT_EQ(milestones(), (std::vector<Step>{
                              {"running", kStart}, {"running", kRefreshing}, {"error", expected}}));
  EXPECT_EQ(slot(), expected);
  EXPECT_TRUE(fs::is_regular_file(base() / ".download-1.2.0/part-001"));
  EXPECT_EQ(installed_runtime_version(services.paths), std::nullopt);
}

// A self-check that fails or hangs: the work is thrown away and the old runtime stays as it was.
TEST_F(RuntimeInstall, AFailingOrHangingSelfCheckLeavesTheOldRuntime) {
  struct Case {
    const char* script;
    uint32_t mode;
    std::chrono::milliseconds limit;
    std::string cause;  // the start of it
  };
  const Case cases[] = {
      {"#!/bin/sh\necho '  missing numpy '\necho 'to stderr' >&2\nexit 1\n", 0755, 10s,
       "the runtime self-check failed: missing numpy."},
      {"#!/bin/sh\nkill -9 $$\n", 0755, 10s, "the runtime self-check failed: ."},
      {"#!/bin/sh\nsleep 60 &\nwait\n", 0755, 300ms,
       "the runtime self-check did not finish in 2 minutes."},
      {"#!/bin/sh\nexit 0\n", 0644, 10s, "the runtime could not start ("},
  };
  install_first("1.1.0", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    steps.clear();
    options.self_check_limit = c.limit;
    publish(backend, kRuntimeProduct, "1.2.0",
            testing::make_pack({{"bin/python3", c.script, c.mode}, {"qv_runtime_check.py", ""}},
                               "runtime_manifest.json", "runtime_version", "1.2.0"));
    run();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().first, "error");
    std::string start = "Ombrine's runtime could not be installed: " + c.cause;
    EXPECT_EQ(steps.back().second.substr(0, start.size()), start);
    EXPECT_EQ(slot(), steps.back().second);
    EXPECT_EQ(installed_runtime_version(services.paths), "1.1.0");
    EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.1.0", "runtime.json"}));
  }
}

TEST_F(RuntimeInstall, AnUnreachableBackendChangesNothingWhenARuntimeIsInstalled) {
  install_first("1.2.0", "");
  store_runtime_message(services, "an earlier failure");
  auto before = names_in(base());
  backend.function_for_product("check-update", kRuntimeProduct,
                               FakeReply::json(R"({"ok":false,"error":"server_error"})", 500));
  run();
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(slot(), "an earlier failure");
  EXPECT_EQ(names_in(base()), before);
}

TEST_F(RuntimeInstall, NoReleaseAndNoRuntimeLeavesTheReasonInTheSlot) {
  services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
  run();
  std::string expected = failure("the runtime release could not be fetched from the server");
  EXPECT_EQ(steps, (std::vector<Step>{{"error", expected}}));
  EXPECT_EQ(slot(), expected);
  EXPECT_FALSE(fs::exists(base()));
}

// With nothing installed, no runtime offer is a failure only when the backend could not be asked;
// a backend that answered that nothing is published leaves no event, and an earlier failure no
// longer stands: there is nothing for a retry to install.
TEST_F(RuntimeInstall, NoRuntimeOfferIsAFailureOnlyWhenTheBackendCouldNotBeAsked) {
  struct Case {
    const char* name;
    std::optional<FakeReply> check_update;  // none: the backend cannot be reached
    bool failure;
  };
  const std::vector<Case> cases = {
      {"no latest version", FakeReply::json(R"({"update_available":false,"latest_version":null})"),
       false},
      {"release_not_found", FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404),
       false},
      {"an unusable version", FakeReply::json(R"({"latest_version":"../x"})"), false},
      {"unreachable", std::nullopt, true},
      {"a server error", FakeReply::json(R"({"ok":false,"error":"server_error"})", 500), true},
      {"an unreadable answer", FakeReply::with(200, "<html>", "text/html"), true},
  };
  const std::string fetch_failure =
      failure("the runtime release could not be fetched from the server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    store_runtime_message(services, "an earlier note");
    services.http = backend.settings();
    if (c.check_update) {
      backend.function_for_product("check-update", kRuntimeProduct, *c.check_update);
    } else {
      services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
    }
    run();
    if (c.failure) {
      EXPECT_EQ(steps, (std::vector<Step>{{"error", fetch_failure}}));
      EXPECT_EQ(slot(), fetch_failure);
    } else {
      EXPECT_TRUE(steps.empty()) << dump_steps();
      EXPECT_EQ(slot(), "<empty>");
    }
    EXPECT_FALSE(fs::exists(base()));
  }
}

// What a failure leaves behind, stage by stage.
TEST_F(RuntimeInstall, WhatEachFailedStageLeaves) {
  // get-download failing: the start message, the backend's sentence, nothing on disk.
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  backend.function_for_product("get-download", kRuntimeProduct,
                               FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404));
  run();
  EXPECT_EQ(steps.front(), Step("running", kStart));
  EXPECT_EQ(steps.back().first, "error");
  EXPECT_EQ(steps.size(), 2u) << dump_steps();
  EXPECT_FALSE(fs::exists(base()));

  // An unusable offer: the same, with this unit's own cause.
  steps.clear();
  backend.function_for_product(
      "get-download", kRuntimeProduct,
      FakeReply::json(R"({"version":"../up","sha256":"","download_url":"http://127.0.0.1:9/x"})"));
  run();
  EXPECT_EQ(steps.back(),
            Step("error", failure("the server offered an unusable runtime version '../up'")));

  // One far too long is named in 200 characters.
  steps.clear();
  std::string long_version(5000, 'v');
  backend.function_for_product(
      "get-download", kRuntimeProduct,
      FakeReply::json(R"({"version":")" + long_version +
                      R"(","sha256":"","download_url":"http://127.0.0.1:9/x"})"));
  run();
  EXPECT_EQ(steps.back(), Step("error", failure("the server offered an unusable runtime version '" +
                                                std::string(199, 'v') + "\u2026'")));

  // A download that fails: the finished parts stay for the next run.
  steps.clear();
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2);
  backend.on(part_path(kRuntimeProduct, "1.2.0", 2), FakeReply::with(500, "oops", "text/plain"));
  run();
  EXPECT_EQ(steps.back().first, "error");
  EXPECT_TRUE(fs::is_regular_file(base() / ".download-1.2.0/part-001"));

  // A manifest that names another version: archive and work folder are removed.
  steps.clear();
  publish(backend, kRuntimeProduct, "1.3.0",
          testing::make_pack({{"bin/python3", testing::kRecordingSelfCheck, 0755}},
                             "runtime_manifest.json", "runtime_version", "9.9"));
  run();
  EXPECT_EQ(milestones().back(),
            Step("error", failure("the runtime says it is 9.9, expected 1.3.0")));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step("running", kChecking)), 1);
  EXPECT_FALSE(fs::exists(base() / ".incoming-1.3.0"));
  EXPECT_FALSE(fs::exists(base() / ".download-1.3.0"));
}

TEST_F(RuntimeInstall, AnAddressOutsideHttpIsNeverFetched) {
  write_text(dir / "secret", "not for the runtime folder");
  std::string bytes = runtime_pack("1.2.0");
  nlohmann::json info = {{"version", "1.2.0"},
                         {"sha256", sha256_hex(bytes)},
                         {"parts",
                          {{{"index", 1},
                            {"name", "p"},
                            {"url", "file://" + (dir / "secret").string()},
                            {"size", 26},
                            {"sha256", sha256_hex("not for the runtime folder")}}}}};
  publish(backend, kRuntimeProduct, "1.2.0", bytes);
  backend.function_for_product("get-download", kRuntimeProduct, FakeReply::json(info.dump()));
  run();
  EXPECT_EQ(steps.back().first, "error");
  EXPECT_NE(steps.back().second.find("could not reach the download server"), std::string::npos)
      << steps.back().second;
  EXPECT_FALSE(fs::exists(base() / ".download-1.2.0/part-001"));
}

TEST_F(RuntimeInstall, ModelsThatFailTheirCheckLeaveTheInstalledModels) {
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8",
          testing::make_pack({{"weights/model.bin", "x"}}, "manifest.json", "models_version", "9"));
  run();
  EXPECT_EQ(steps.back(), Step("error", failure("the runtime says it is 9, expected 8")));
  EXPECT_EQ(installed_models_version(services.paths), "7");
  EXPECT_EQ(names_in(base() / "1.2.0").count(".incoming-models-8"), 0u);
  EXPECT_FALSE(fs::exists(base() / ".download-models-8"));
}

TEST_F(RuntimeInstall, ModelsThatCannotMoveInAreReplacedByTheOldOnes) {
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8", models_pack("8"));
  options.rename = failing_rename(".incoming-models-", "busy");
  run();
  EXPECT_EQ(steps.back(), Step("error", failure("could not move the runtime into place (busy)")));
  EXPECT_EQ(installed_models_version(services.paths), "7");
  EXPECT_EQ(read_text(base() / "1.2.0/models/weights/model.bin"), "weights 7");
}

// An install killed while it unpacks leaves a half-unpacked folder and the whole archive it was
// unpacking; the next install to succeed takes both away, whatever version each was, so killed
// runs of several versions do not pile up archives.
TEST_F(RuntimeInstall, InstallsKilledWhileUnpackingLeaveNothingAfterTheNextOne) {
  install_first("1.2.0", "");
  for (const char* version : {"1.3.1", "1.3.2", "1.3.4"}) {
    SCOPED_TRACE(version);
    // The first entry is large on disk and small in the archive: with a limit on the size of the
    // files it writes, the run is killed halfway through it, before any other entry is unpacked.
    publish(backend, kRuntimeProduct, version,
            testing::make_pack({{"lib/libpython3.12.so", std::string(size_t{8} << 20, '\0')},
                                {"bin/python3", testing::kRecordingSelfCheck, 0755},
                                {"qv_runtime_check.py", "print('checked')\n"}},
                               "runtime_manifest.json", "runtime_version", version));
    ASSERT_EQ(run_killed_at_the_file_size_limit(), 128 + SIGXFSZ);
    fs::path killed = base() / (std::string(".incoming-") + version) / "runtime";
    ASSERT_TRUE(fs::exists(killed / "lib/libpython3.12.so"));
    ASSERT_FALSE(fs::exists(killed / "bin"));
    ASSERT_TRUE(fs::exists(base() / (std::string(".download-") + version) / kArchiveName));
  }

  publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
  run();
  EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.4.0 installed (Ombrine is ready)."));
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.4.0", "runtime.json"}));
  EXPECT_EQ(names_in(base() / "1.4.0").count(kIncomingMarkName), 0u);
}

// A models install killed while it unpacks leaves its half-unpacked folder inside the runtime and
// its archive beside it; one killed while it makes a work folder leaves that folder holding its
// mark. The next models install, of another version, takes all of them away.
TEST_F(RuntimeInstall, AModelsInstallKilledMidwayLeavesNothingAfterTheNextOne) {
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8",
          testing::make_pack({{"weights/model.bin", std::string(size_t{8} << 20, '\0')}},
                             "manifest.json", "models_version", "8"));
  ASSERT_EQ(run_killed_at_the_file_size_limit(), 128 + SIGXFSZ);
  fs::path runtime = base() / "1.2.0";
  ASSERT_TRUE(fs::exists(runtime / ".incoming-models-8/models/weights/model.bin"));
  ASSERT_TRUE(fs::exists(base() / ".download-models-8" / kArchiveName));
  write_text(runtime / ".quorvel-new-Ab12Cd" / kIncomingMarkName, "");
  auto before = names_in(runtime);

  publish(backend, kModelsProduct, "9", models_pack("9"));
  run();
  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  EXPECT_EQ(installed_models_version(services.paths), "9");
  before.erase(".incoming-models-8");
  before.erase(".quorvel-new-Ab12Cd");
  EXPECT_EQ(names_in(runtime), before);
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

// A models install killed after it set the old pack aside and before the new one went in leaves
// the old pack under its set-aside name inside the runtime; once the next models install has put
// its own in place, that copy goes too.
TEST_F(RuntimeInstall, AModelsPackSetAsideByAKilledInstallGoesOnceNewModelsAreIn) {
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8", models_pack("8"));
  options.rename = [](const fs::path& from, const fs::path& to) -> Result<void> {
    if (to.filename() == "models" && from.filename() == "models") ::raise(SIGKILL);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error{"io", ec.message()};
    return success();
  };
  ASSERT_EQ(testing::run_in_child(
                [&] {
                  run();
                  return 0;
                },
                30s),
            128 + SIGKILL);
  fs::path runtime = base() / "1.2.0";
  auto left = names_in(runtime);
  ASSERT_EQ(
      std::count_if(left.begin(), left.end(),
                    [](const std::string& name) { return name.rfind(".old-models-", 0) == 0; }),
      1);
  options.rename = nullptr;

  publish(backend, kModelsProduct, "9", models_pack("9"));
  run();
  EXPECT_EQ(installed_models_version(services.paths), "9") << dump_steps();
  for (const auto& name : names_in(runtime)) EXPECT_NE(name.rfind(".old-models-", 0), 0u) << name;
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

// The mark that the install keeps in a folder it unpacks into never decides what the archive
// holds: a file of that name in the archive is the archive's, and is checked and installed so.
TEST_F(RuntimeInstall, AnArchiveFileNamedLikeTheMarkIsTheArchives) {
  publish(backend, kRuntimeProduct, "1.2.0",
          testing::make_pack({{"bin/python3", testing::kRecordingSelfCheck, 0755},
                              {"qv_runtime_check.py", "print('checked')\n"},
                              {kIncomingMarkName, "the archive's own"}},
                             "runtime_manifest.json", "runtime_version", "1.2.0"));
  run();
  EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.2.0 installed (Ombrine is ready)."))
      << dump_steps();
  EXPECT_EQ(read_text(base() / "1.2.0" / kIncomingMarkName), "the archive's own");
}

TEST_F(RuntimeInstall, AnUnwritableRecordLeavesTheNewRuntimeAndItsArchive) {
  fs::create_directories(base() / "runtime.json");  // a folder where the record goes
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  run();
  EXPECT_EQ(steps.back().first, "error");
  EXPECT_TRUE(fs::is_regular_file(base() / "1.2.0/bin/python3"));
  EXPECT_TRUE(fs::is_regular_file(base() / ".download-1.2.0" / kArchiveName));
}

// Two processes of the program install into one home at once (two windows, or a window and the
// development server): while one is between its download and its unpacking, the other answers at
// once that an install is running and changes nothing on disk; the first then ends as it would
// alone, and runtime.json names a runtime that is there.
TEST_F(RuntimeInstall, ASecondInstallWhileAnotherProcessInstallsChangesNothing) {
  publish(backend, kRuntimeProduct, "1.3.0", runtime_pack("1.3.0"), 2);
  Signal paused, go_on;
  on_step = [&](const Step& step) {
    if (step.second != kUnpacking) return;
    paused.raise();
    go_on.wait(30s);
  };
  pid_t other = testing::fork_child([&] {
    run();
    return steps.back() == Step("ok", "Quorvel runtime 1.3.0 installed (Ombrine is ready).") ? 0
                                                                                             : 1;
  });
  on_step = nullptr;
  ASSERT_GT(other, 0);
  if (!paused.wait(30s)) {
    ::kill(other, SIGKILL);
    FAIL() << "the other install never reached its unpacking";
  }
  auto before = tree_of(base());
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  run();
  std::string busy = failure(kStoreBusyCause);
  EXPECT_EQ(steps, (std::vector<Step>{{"error", busy}})) << dump_steps();
  EXPECT_EQ(slot(), busy);
  EXPECT_EQ(tree_of(base()), before);

  go_on.raise();
  EXPECT_EQ(testing::wait_child(other, 30s), 0)
      << "the other install did not end as it would alone";
  EXPECT_EQ(record()["version"], "1.3.0");
  EXPECT_EQ(installed_runtime_version(services.paths), "1.3.0");
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.3.0", "runtime.json"}));

  // Once the other is done, this one goes ahead.
  steps.clear();
  run();
  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  EXPECT_EQ(record()["version"], "1.2.0");
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

// The lock goes with the process that held it, however it ended; another open of the lock in the
// same process counts as another holder, as a second window's would.
TEST_F(RuntimeInstall, TheLockOfAKilledProcessIsFreeAndAnotherOpenHoldsItToo) {
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  {
    auto held = lock_runtime_store(services.paths, real_sleeper());
    ASSERT_TRUE(held);
    run();
    EXPECT_EQ(steps, (std::vector<Step>{{"error", failure(kStoreBusyCause)}})) << dump_steps();
    EXPECT_FALSE(fs::exists(base()));
  }
  Signal locked;
  pid_t holder = testing::fork_child([&] {
    auto held = lock_runtime_store(services.paths, real_sleeper());
    if (!held) return 1;
    locked.raise();
    for (;;) ::pause();
  });
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(locked.wait(30s));
  steps.clear();
  run();
  EXPECT_EQ(steps, (std::vector<Step>{{"error", failure(kStoreBusyCause)}})) << dump_steps();
  ::kill(holder, SIGKILL);
  EXPECT_EQ(testing::wait_child(holder, 30s), 128 + SIGKILL);

  steps.clear();
  run();
  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
}

// The models-only install keeps to the same lock.
TEST_F(RuntimeInstall, AModelsInstallTouchesNothingWhileAnotherHoldsTheLock) {
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8", models_pack("8"));
  auto before = tree_of(base());
  auto held = lock_runtime_store(services.paths, real_sleeper());
  ASSERT_TRUE(held);
  run();
  EXPECT_EQ(steps, (std::vector<Step>{{"error", failure(kStoreBusyCause)}})) << dump_steps();
  EXPECT_EQ(tree_of(base()), before);
}

// The runtime folder linked into a folder of the user's, where folders stand at the install's own
// work names: none of them is touched, and the install works under names of its own.
TEST_F(RuntimeInstall, FoldersOfTheUsersAtTheWorkNamesStayAndTheInstallGoesAround) {
  fs::path mine = dir / "my-folder";
  for (const char* file : {".incoming-1.2.0/keep.txt", ".download-1.2.0/keep.txt",
                           ".download-takes/part-1.wav", ".download-takes/part-2.wav"}) {
    write_text(mine / file, file);
  }
  fs::create_directories(base().parent_path());
  fs::create_directory_symlink(mine, base());
  auto before = tree_of(mine);
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2);
  run();

  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  auto after = tree_of(mine);
  for (const auto& [name, content] : before) EXPECT_EQ(after[name], content) << name;
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json", ".incoming-1.2.0",
                                                     ".download-1.2.0", ".download-takes"}));
}

// A folder of the user's at the runtime's own name cannot be gone around: the install stops and
// says what is in the way before it downloads, and renames nothing.
TEST_F(RuntimeInstall, AFolderOfTheUsersAtTheRuntimesNameStopsTheInstall) {
  write_text(base() / "1.2.0/keep.txt", "mine");
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  auto before = tree_of(base());
  run();
  EXPECT_EQ(steps.back(),
            Step("error", failure((base() / "1.2.0").string() +
                                  " is in the way (it holds no runtime that the Quorvel Plugin "
                                  "Manager installed) - move it elsewhere")));
  EXPECT_EQ(tree_of(base()), before);
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.2.0", 1)), 0u);
}

// Where a folder of the user's, even an empty one, stands at the name the installed copy is set
// aside under, it stays as it is: the copy goes aside under the next free name and is swept from
// there. With every name taken the install stops, names the folder and keeps the runtime.
TEST_F(RuntimeInstall, ASetAsideNameThatIsTakenIsGoneAroundAndKept) {
  struct Case {
    const char* name;
    std::string models;  // the models install of this version, or a forced runtime install
    std::string folder;  // the installed copy, relative to the runtime folder
    std::string aside;   // its set-aside name, beside it
  };
  const std::vector<Case> cases = {
      {"runtime", "", "1.2.0", ".old-1.2.0-1800000000"},
      {"models", "8", "1.2.0/models", ".old-models-1800000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.2.0", "7");
    fs::path parent = (base() / c.folder).parent_path();
    fs::create_directory(parent / c.aside);
    auto before = names_in(parent);
    if (!c.models.empty()) publish(backend, kModelsProduct, c.models, models_pack(c.models));
    run(/*force=*/c.models.empty());
    EXPECT_EQ(steps.back().first, "ok") << dump_steps();
    EXPECT_TRUE(fs::is_directory(parent / c.aside) && fs::is_empty(parent / c.aside));
    EXPECT_EQ(names_in(parent), before);

    // Every name it could take is taken: nothing moves.
    for (int choice = 2; choice <= 9; ++choice) {
      fs::create_directory(parent / (c.aside + "~" + std::to_string(choice)));
    }
    steps.clear();
    write_text(base() / c.folder / "still-here", "");
    if (!c.models.empty()) publish(backend, kModelsProduct, "9", models_pack("9"));
    run(/*force=*/c.models.empty());
    EXPECT_EQ(steps.back(),
              Step("error",
                   failure("could not move " + (base() / c.folder).string() + " aside (" + c.aside +
                           " and the other names tried for it are taken by folders that "
                           "are not this program's)")));
    EXPECT_TRUE(fs::exists(base() / c.folder / "still-here"));
    steps.clear();
  }
}

// The parts that the previous version of this program left (no mark, only its part files) are
// taken up by the next install of that version, not fetched again.
TEST_F(RuntimeInstall, PartsThePreviousVersionLeftAreResumed) {
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2);
  backend.on(part_path(kRuntimeProduct, "1.2.0", 2), FakeReply::with(500, "oops", "text/plain"));
  run();
  ASSERT_EQ(steps.back().first, "error");
  fs::path parts = base() / ".download-1.2.0";
  ASSERT_TRUE(fs::is_regular_file(parts / "part-001"));
  fs::remove(parts / kDownloadMarkName);  // as the previous version left it

  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"), 2);
  steps.clear();
  run();
  EXPECT_EQ(milestones(), a_whole_install("1.2.0")) << dump_steps();
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.2.0", 1)), 1u);
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.2.0", "runtime.json"}));
}

// A pack's files plus `count` files that lie `depth` folders deep each: few entries, many folders.
std::vector<testing::PackFile> with_deep_files(std::vector<testing::PackFile> files, int depth,
                                               uint64_t count) {
  std::string below;
  for (int n = 1; n < depth; ++n) below += "d" + std::to_string(n) + "/";
  for (uint64_t n = 0; n < count; ++n)
    files.push_back({"pad/d" + std::to_string(n) + "/" + below + "x", "x"});
  return files;
}

// The runtime and the models each unpack under a cap of their own that counts the folders their
// files make: a pack past it is refused before anything of it is written, and nothing is installed.
TEST_F(RuntimeInstall, APackWhoseFilesMakeTooManyFoldersIsRefused) {
  using testing::make_pack;
  std::vector<testing::PackFile> runtime_files = {
      {"bin/python3", testing::kRecordingSelfCheck, 0755},
      {"qv_runtime_check.py", "print('checked')\n"}};
  std::string deep_runtime =
      make_pack(with_deep_files(runtime_files, 100, kRuntimeEntryLimit / 100),
                "runtime_manifest.json", "runtime_version", "1.2.0");
  auto deep_models = [](const std::string& version) {
    return make_pack(with_deep_files({{"weights/model.bin", "w"}}, 100, kModelsEntryLimit / 100),
                     "manifest.json", "models_version", version);
  };
  // A run refused for `cause`, which leaves no work folder in `folder`.
  auto refused = [&](const std::string& cause, const fs::path& folder) {
    steps.clear();
    run();
    EXPECT_EQ(steps.back(), Step("error", failure(cause)));
    for (const auto& name : names_in(folder)) EXPECT_NE(name.rfind(".incoming", 0), 0u) << name;
  };

  publish(backend, kRuntimeProduct, "1.2.0", deep_runtime);
  refused("the download holds more than 50000 files and folders", base());
  EXPECT_EQ(installed_runtime_version(services.paths), std::nullopt);

  // A runtime within its cap, with models past theirs.
  publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
  publish(backend, kModelsProduct, "7", deep_models("7"));
  refused("the download holds more than 10000 files and folders", base());
  EXPECT_EQ(installed_runtime_version(services.paths), std::nullopt);

  // Models alone, beside an installed runtime: the installed models stay.
  install_first("1.2.0", "7");
  publish(backend, kModelsProduct, "8", deep_models("8"));
  refused("the download holds more than 10000 files and folders", base() / "1.2.0");
  EXPECT_EQ(installed_models_version(services.paths), "7");
  EXPECT_EQ(read_text(base() / "1.2.0/models/weights/model.bin"), "weights 7");
}

// A removal killed midway, right after the manifest that marks the folder as ours went: the next
// start or install finishes it, and the same version installs again. Kills in the sweep of an old
// runtime and in the removal of a models pack set aside.
TEST_F(RuntimeInstall, ARemovalKilledMidwayIsFinishedByTheNextStartOrInstall) {
  struct Case {
    const char* name;
    std::string models;  // a models install (its version) whose set-aside pack's removal is killed
    bool then_install;
  };
  const std::vector<Case> cases = {
      {"old runtime, then the next start", "", false},
      {"old runtime, then the next install", "", true},
      {"set-aside models, then the next start", "8", false},
      {"set-aside models, then the next install", "8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    bool models = !c.models.empty();
    install_first("1.3.0", "7");
    if (models) {
      publish(backend, kModelsProduct, c.models, models_pack(c.models));
    } else {
      publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
    }
    std::string mark = models ? kModelsManifestName : kRuntimeManifestName;
    ASSERT_EQ(testing::run_in_child(
                  [&] {
                    testing::kill_at_file_call(FileCall::Removal, mark);
                    run();
                    return 0;
                  },
                  30s),
              128 + SIGKILL);
    fs::path runtime = base() / (models ? "1.3.0" : "1.4.0");
    std::set<std::string> clean = {runtime.filename().string(), "runtime.json"};
    ASSERT_TRUE(names_in(base()) != clean || count_prefixed(names_in(runtime), ".old-models-") > 0)
        << "the kill left nothing";

    if (models) {
      publish(backend, kModelsProduct, "9", models_pack("9"));
    } else {
      publish(backend, kRuntimeProduct, "1.6.0", runtime_pack("1.6.0"));
    }
    then_start_or_install(c.then_install);
    if (c.then_install && !models) runtime = base() / "1.6.0";
    EXPECT_EQ(without_downloads(names_in(base())),
              (std::set<std::string>{runtime.filename().string(), "runtime.json"}))
        << dump_steps();
    for (const auto& name : names_in(runtime)) {
      EXPECT_NE(name.rfind(".old-models-", 0), 0u) << name;
      EXPECT_NE(name.rfind(".quorvel-removing-", 0), 0u) << name;
    }

    // The version whose removal was killed installs again.
    steps.clear();
    if (models) {
      publish(backend, kModelsProduct, "7", models_pack("7"));
    } else {
      publish(backend, kRuntimeProduct, "1.3.0", runtime_pack("1.3.0"));
    }
    run();
    EXPECT_EQ(steps.back().first, "ok") << dump_steps();
    EXPECT_EQ(installed_runtime_version(services.paths), "1.3.0");
    EXPECT_EQ(installed_models_version(services.paths), "7");
    EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.3.0", "runtime.json"}));
  }
}

// A swap killed between its two moves, the installed copy set aside and the new one not yet in:
// the next start, or the next install even when it cannot reach the backend, puts the set-aside
// copy back, so runtime.json names what is there; the same version then installs again.
TEST_F(RuntimeInstall, ASwapKilledBetweenItsMovesIsPutBackByTheNextStartOrInstall) {
  struct Case {
    const char* name;
    bool models;  // the models swap of a models install, else the runtime's of a forced reinstall
    bool then_install;
  };
  const std::vector<Case> cases = {
      {"runtime, then the next start", false, false},
      {"runtime, then the next install offline", false, true},
      {"models, then the next start", true, false},
      {"models, then the next install offline", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.3.0", "7");
    write_text(base() / "1.3.0/the-copy-in-place", "");
    if (c.models) publish(backend, kModelsProduct, "8", models_pack("8"));
    options.rename = killing_rename([&](const fs::path& from, const fs::path& to) {
      // The move of the new copy into the place just emptied.
      return c.models ? to == base() / "1.3.0/models" && from.filename() == "models"
                      : to == base() / "1.3.0" && from.filename() == "runtime";
    });
    ASSERT_EQ(run_in_child(/*force=*/!c.models), 128 + SIGKILL);
    options.rename = nullptr;
    ASSERT_EQ(c.models ? installed_models_version(services.paths)
                       : installed_runtime_version(services.paths),
              std::nullopt);

    services.http.functions_base_url = "http://127.0.0.1:9/functions/v1";
    store_runtime_message(services, std::nullopt);
    then_start_or_install(c.then_install);
    EXPECT_TRUE(steps.empty()) << dump_steps();
    EXPECT_EQ(slot(), "<empty>");
    EXPECT_EQ(installed_runtime_version(services.paths), "1.3.0");
    EXPECT_EQ(installed_models_version(services.paths), "7");
    EXPECT_TRUE(fs::exists(base() / "1.3.0/the-copy-in-place"));

    // Online again, the same version installs.
    services.http = backend.settings();
    steps.clear();
    run(/*force=*/!c.models);
    EXPECT_EQ(steps.back().first, "ok") << dump_steps();
    EXPECT_EQ(installed_models_version(services.paths), c.models ? "8" : "7");
    EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.3.0", "runtime.json"}));
    EXPECT_EQ(count_prefixed(names_in(base() / "1.3.0"), ".old-models-"), 0u);
  }
}

// A run killed as it renames the new runtime.json into place leaves the record at its temporary
// name; the next start or install takes it away, and nothing else of that name form that is not
// a record of ours. The record itself the start writes from the swap's note.
TEST_F(RuntimeInstall, ARecordLeftAtItsTemporaryNameGoesWithTheNextStartOrInstall) {
  for (bool then_install : {false, true}) {
    SCOPED_TRACE(then_install ? "then the next install" : "then the next start");
    TempDir home;
    services.paths = home.paths();
    publish(backend, kRuntimeProduct, "1.2.0", runtime_pack("1.2.0"));
    ASSERT_EQ(testing::run_in_child(
                  [&] {
                    testing::kill_at_file_call(FileCall::Rename, "runtime.json.tmp-");
                    run();
                    return 0;
                  },
                  30s),
              128 + SIGKILL);
    ASSERT_EQ(count_prefixed(names_in(base()), "runtime.json.tmp-"), 1u);
    // The user's: a file of that name form, and a link to a record elsewhere.
    write_text(base() / "runtime.json.tmp-Ab12Cd", "my notes");
    write_text(home / "elsewhere", "{\n  \"installed_at\": 1");
    fs::create_symlink(home / "elsewhere", base() / "runtime.json.tmp-Xy34Zw");

    publish(backend, kRuntimeProduct, "1.3.0", runtime_pack("1.3.0"));
    then_start_or_install(then_install);
    std::set<std::string> expected = {"runtime.json.tmp-Ab12Cd", "runtime.json.tmp-Xy34Zw"};
    if (then_install) {
      expected.insert({"1.3.0", "runtime.json"});
    } else {
      // The swap was noted before it was made: the start writes the record that never came.
      expected.insert({"1.2.0", "runtime.json"});
    }
    EXPECT_EQ(without_downloads(names_in(base())), expected) << dump_steps();
    EXPECT_EQ(installed_runtime_version(services.paths), then_install ? "1.3.0" : "1.2.0");
    EXPECT_EQ(read_text(base() / "runtime.json.tmp-Ab12Cd"), "my notes");
    EXPECT_EQ(read_text(home / "elsewhere"), "{\n  \"installed_at\": 1");
  }
}

// A reinstall or a models install killed near its end, once the next start has put back what was
// set aside, leaves the runtime and the models it records in place, and beside them the work of
// those very versions: their downloads, their incoming folders, copies set aside. The next start or
// the next install (which finds nothing to do) removes that work and only that: downloads of
// versions not installed stay for an install to go on with, and entries of those names that are
// not the store's stay as they are. While DaVinci Resolve runs the copies set aside stay too.
TEST_F(RuntimeInstall, WorkOfTheInstalledVersionsGoesWithTheNextStartOrInstall) {
  enum class Kill { RuntimeSwap, RuntimeRecord, ModelsRemoval };
  struct Case {
    const char* name;
    Kill kill;
    bool then_install;
    bool resolve_runs;
  };
  const std::vector<Case> cases = {
      {"reinstall killed between its moves, then the next start", Kill::RuntimeSwap, false, false},
      {"reinstall killed between its moves, then the next install", Kill::RuntimeSwap, true, false},
      {"reinstall killed writing the record, then the next start", Kill::RuntimeRecord, false,
       false},
      {"reinstall killed writing the record, then the next install", Kill::RuntimeRecord, true,
       false},
      {"models killed removing the old pack, then the next start", Kill::ModelsRemoval, false,
       false},
      {"models killed removing the old pack, then the next install", Kill::ModelsRemoval, true,
       false},
      {"reinstall killed writing the record, then a start while DaVinci Resolve runs",
       Kill::RuntimeRecord, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    tools->set_exit("pgrep", 1);
    tools->set_stdout("pgrep", "");
    install_first("1.3.0", "7");
    std::string models = "7";
    std::optional<int> killed;
    if (c.kill == Kill::RuntimeSwap) {
      options.rename = killing_rename([&](const fs::path& from, const fs::path& to) {
        return to == base() / "1.3.0" && from.filename() == "runtime";
      });
      killed = run_in_child(/*force=*/true);
      options.rename = nullptr;
    } else {
      if (c.kill == Kill::ModelsRemoval) {
        models = "8";
        publish(backend, kModelsProduct, models, models_pack(models));
      }
      killed = testing::run_in_child(
          [&] {
            if (c.kill == Kill::RuntimeRecord) {
              testing::kill_at_file_call(FileCall::Rename, "runtime.json.tmp-");
            } else {
              testing::kill_at_file_call(FileCall::Removal, kModelsManifestName);
            }
            run(/*force=*/c.kill == Kill::RuntimeRecord);
            return 0;
          },
          30s);
    }
    ASSERT_EQ(killed, 128 + SIGKILL);
    fs::path runtime = base() / "1.3.0";
    ASSERT_GT(names_in(base()).size() + count_prefixed(names_in(runtime), ".incoming-models-"), 2u)
        << "the kill left nothing";

    // The runtime that the next start finds in place: the copy set aside, when the kill came
    // between the moves.
    fs::path in_place = runtime;
    for (const auto& name : names_in(base())) {
      if (!fs::exists(runtime) && name.rfind(".old-1.3.0-", 0) == 0) in_place = base() / name;
    }

    // Work of the installed versions, as the store makes it, under names it goes by when the plain
    // one is taken.
    auto marked = [](const fs::path& folder, const char* mark) { write_text(folder / mark, ""); };
    marked(base() / ".download-1.3.0~2", kDownloadMarkName);
    marked(base() / (".download-models-" + models + "~2"), kDownloadMarkName);
    marked(base() / ".incoming-1.3.0~3", kIncomingMarkName);
    marked(in_place / (".incoming-models-" + models + "~2"), kIncomingMarkName);
    write_text(base() / ".old-1.3.0-1700000000~2" / kRuntimeManifestName, "{}");
    write_text(base() / ".old-1.3.0-1700000000~2/bin/python3", "");
    write_text(in_place / ".old-models-1700000000" / kModelsManifestName, "{}");
    // What stays: downloads of versions that are not installed, and what is not the store's.
    for (const char* download : {".download-1.4.0", ".download-1.3.01", ".download-models-9"}) {
      marked(base() / download, kDownloadMarkName);
      write_text(base() / download / "part-001", "1");
    }
    write_text(base() / ".download-1.3.0~4/keep.txt", "mine");
    marked(home / "outside", kIncomingMarkName);
    fs::create_directory_symlink(home / "outside", base() / ".incoming-1.3.0~5");
    write_text(base() / (".download-models-" + models + "~3"), "a file of that name");
    write_text(base() / ".old-1.3.0-1700000001/keep.txt", "mine");
    write_text(in_place / ".old-models-1700000001/keep.txt", "mine");
    const std::set<std::string> staying = {
        ".download-1.4.0",      ".download-1.3.01",  ".download-models-9",
        ".download-1.3.0~4",    ".incoming-1.3.0~5", ".download-models-" + models + "~3",
        ".old-1.3.0-1700000001"};
    auto set_aside_before = names_in(base());
    std::erase_if(set_aside_before,
                  [](const std::string& name) { return name.rfind(".old-1.3.0-", 0) != 0; });

    if (c.resolve_runs) {
      tools->set_exit("pgrep", 0);
      tools->set_stdout("pgrep", "4242\n");
    }
    then_start_or_install(c.then_install);
    EXPECT_TRUE(steps.empty()) << dump_steps();
    EXPECT_EQ(installed_runtime_version(services.paths), "1.3.0");
    EXPECT_EQ(installed_models_version(services.paths), models);
    std::set<std::string> expected = staying;
    expected.insert({"1.3.0", "runtime.json"});
    std::set<std::string> expected_inside = {".old-models-1700000001"};
    if (c.resolve_runs) {
      expected.insert(set_aside_before.begin(), set_aside_before.end());
      expected_inside.insert(".old-models-1700000000");
    }
    EXPECT_EQ(names_in(base()), expected);
    auto inside = names_in(runtime);
    std::erase_if(inside, [](const std::string& name) {
      return name.rfind(".old-", 0) != 0 && name.rfind(".incoming-", 0) != 0 &&
             name.rfind(".quorvel-", 0) != 0;
    });
    EXPECT_EQ(inside, expected_inside);
    EXPECT_EQ(read_text(base() / ".download-1.4.0/part-001"), "1");
    EXPECT_EQ(read_text(base() / ".download-1.3.0~4/keep.txt"), "mine");
    EXPECT_EQ(names_in(home / "outside"), std::set<std::string>{kIncomingMarkName});
  }
}

// A move that never replaces and, right after the new copy came from its incoming folder into
// `place`, calls `then`: where a test makes the record's write fail.
std::function<Result<void>(const fs::path&, const fs::path&)> moving_in_then(
    fs::path place, std::function<void()> then) {
  return [=](const fs::path& from, const fs::path& to) -> Result<void> {
    if (int error_number = rename_no_replace(from, to)) {
      return Error{error_number == EEXIST ? kNameTaken : "io", system_error_text(error_number)};
    }
    if (to == place && from.parent_path().filename().string().rfind(".incoming-", 0) == 0) then();
    return success();
  };
}

// The record cannot be written once the new copy is in place (the runtime folder made read-only,
// as for an ordinary user; the disk full): the copy that the record names goes back in place, so
// the record names what is there, and the message says that the record could not be written. The
// download stays, and the next run installs from it.
TEST_F(RuntimeInstall, ARecordThatCannotBeWrittenPutsThePreviousCopyBack) {
  enum class Fault { ReadOnlyFolder, FullDisk };
  struct Case {
    const char* name;
    bool models_only;  // a models install; else a forced reinstall of the same runtime version
    Fault fault;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"models, read-only runtime folder", true, Fault::ReadOnlyFolder, "Permission denied"},
      {"models, full disk", true, Fault::FullDisk, "File too large"},
      {"runtime, full disk", false, Fault::FullDisk, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.3.0", "7");
    write_text(base() / "1.3.0/the-copy-in-place", "");
    // A forced reinstall brings models 8 in its new copy.
    publish(backend, kModelsProduct, "8", models_pack("8"));
    fs::path place = c.models_only ? base() / "1.3.0/models" : base() / "1.3.0";
    give_to_nobody({dir.path(), home.path()});
    rlimit file_size{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size), 0);
    options.rename = moving_in_then(place, [&] {
      if (c.fault == Fault::ReadOnlyFolder) {
        ::chmod(base().c_str(), 0555);
      } else {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny{16, file_size.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &tiny);
      }
    });
    auto ended = testing::run_in_child(
        [&] {
          // Root writes into a read-only folder all the same.
          if (!become_nobody()) return 2;
          run(/*force=*/!c.models_only);
          ::setrlimit(RLIMIT_FSIZE, &file_size);
          return write_file(home / "last-step", steps.back().first + ": " + steps.back().second)
                     ? 0
                     : 3;
        },
        30s);
    options.rename = nullptr;
    fs::permissions(base(), fs::perms::owner_all);
    ASSERT_EQ(ended, 0);

    EXPECT_EQ(read_text(home / "last-step"),
              "error: " + failure("could not write " + (base() / "runtime.json").string() + " (" +
                                  c.error + ")"));
    EXPECT_EQ(record()["version"], "1.3.0");
    EXPECT_EQ(record()["models_version"], "7");
    EXPECT_EQ(read_text(base() / "1.3.0/models/weights/model.bin"), "weights 7");
    EXPECT_TRUE(fs::exists(base() / "1.3.0/the-copy-in-place"));
    EXPECT_EQ(count_prefixed(names_in(base()), ".old-"), 0u);
    EXPECT_EQ(count_prefixed(names_in(base()), ".incoming-"), 0u);
    EXPECT_EQ(count_prefixed(names_in(base() / "1.3.0"), ".old-models-"), 0u);
    EXPECT_EQ(count_prefixed(names_in(base() / "1.3.0"), ".incoming-models-"), 0u);
    EXPECT_TRUE(fs::is_regular_file(base() / ".download-models-8" / kArchiveName));

    // Once the record can be written, the next run installs what was downloaded.
    auto fetched = requests_for(part_path(kModelsProduct, "8", 1));
    steps.clear();
    run(/*force=*/!c.models_only);
    EXPECT_EQ(steps.back(), Step("ok", "Quorvel runtime 1.3.0 installed (Ombrine is ready)."))
        << dump_steps();
    EXPECT_EQ(installed_models_version(services.paths), "8");
    EXPECT_EQ(read_text(base() / "1.3.0/models/weights/model.bin"), "weights 8");
    EXPECT_EQ(requests_for(part_path(kModelsProduct, "8", 1)), fetched);
    steps.clear();
  }
}

// A window refused because another installs: the refusal answers its click, and stands while
// nothing changed; once the other has installed, it is no longer the runtime's message.
TEST_F(RuntimeInstall, ARefusalIsDroppedOnceAnotherWindowHasInstalled) {
  install_first("1.2.0", "");
  publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
  auto held = lock_runtime_store(services.paths, real_sleeper());
  ASSERT_TRUE(held);
  run();
  std::string busy = failure(kStoreBusyCause);
  EXPECT_EQ(steps, (std::vector<Step>{{"error", busy}})) << dump_steps();
  EXPECT_EQ(slot(), busy);
  held->reset();
  EXPECT_EQ(slot(), "<empty>");  // the other no longer holds the store

  // The other window installs.
  Services other;
  as_another_window(other);
  install_runtime(
      other, [](std::string_view, std::string_view) {}, false, options);
  ASSERT_EQ(installed_runtime_version(services.paths), "1.4.0");
  EXPECT_EQ(slot(), "<empty>");

  // A failure of this window's own, with nothing changed since, stands.
  steps.clear();
  publish(backend, kRuntimeProduct, "1.5.0", runtime_pack("1.5.0"), 2);
  backend.on(part_path(kRuntimeProduct, "1.5.0", 2), FakeReply::with(500, "oops", "text/plain"));
  run();
  ASSERT_EQ(steps.back().first, "error");
  EXPECT_EQ(slot(), steps.back().second);
}

// A refusal because another holds the store stands only as long as its cause: while the other
// holds the store and has not installed. A start-up's tidy that still holds it after a minute is
// such a cause too.
TEST_F(RuntimeInstall, ARefusalStandsOnlyWhileAnotherHoldsTheStore) {
  struct Case {
    const char* name;
    bool tidy;  // the holder is a start-up's tidy, else another window's install
    std::function<void(UniqueFd& held)> then;
    bool stands;
  };
  auto nothing = [](UniqueFd&) {};
  auto lets_go = [](UniqueFd& held) { held.reset(); };
  auto installs = [this](UniqueFd&) {
    ASSERT_TRUE(write_runtime_json(services.clock, base(), "1.4.0", std::string(64, 'a'),
                                   std::nullopt, "4.5.6"));
  };
  const std::vector<Case> cases = {
      {"an install still holds it", false, nothing, true},
      {"the install lets go", false, lets_go, false},
      {"the install has written runtime.json and still holds it", false, installs, false},
      {"a tidy still holds it", true, nothing, true},
      {"the tidy lets go", true, lets_go, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.2.0", "");
    publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
    UniqueFd held;
    if (c.tidy) {
      held = lock_manager_tidy(services.paths, kStoreLockName);
    } else if (auto job = lock_runtime_store(services.paths, real_sleeper())) {
      held = std::move(*job);
    }
    ASSERT_TRUE(held);
    run();
    std::string busy = failure(kStoreBusyCause);
    EXPECT_EQ(steps, (std::vector<Step>{{"error", busy}})) << dump_steps();
    EXPECT_EQ(slot(), busy);
    c.then(held);
    EXPECT_EQ(slot(), c.stands ? busy : "<empty>");
  }
}

// Another window's start-up finishing a removal that a kill left holds the store for that moment;
// a click that meets it waits for it instead of being refused, and installs.
TEST_F(RuntimeInstall, AClickThatMeetsAStartUpsTidyWaitsForIt) {
  install_first("1.3.0", "");
  fs::path left = base() / ".quorvel-removing-Ab12Cd";
  write_text(left / kRemovingMarkName, "");
  write_text(left / "lib/left-1.so", "x");
  write_text(left / "lib/left-2.so", "x");
  publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
  auto tidy_held = testing::pause_at_file_call(FileCall::Removal, "left-");
  std::thread start_up([&] { tidy_runtime_store(services.paths); });
  EXPECT_TRUE(tidy_held->wait_until_held(30s));
  bool waited = false;
  services.sleep = [&](std::chrono::milliseconds pause) {
    waited = tidy_held->let_go() || waited;
    std::this_thread::sleep_for(pause);
  };
  run();
  tidy_held->let_go();
  start_up.join();
  EXPECT_TRUE(waited) << "the click never met the tidy";
  EXPECT_EQ(milestones(), a_whole_install("1.4.0")) << dump_steps();
  EXPECT_EQ(slot(), "<empty>");
  EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.4.0", "runtime.json"}));
}

// A window that decided to install while another was installing the same version decides again
// once it holds the store: the other has installed it, so nothing is fetched again.
TEST_F(RuntimeInstall, TheDecisionIsMadeAgainUnderTheLock) {
  install_first("1.2.0", "");
  publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
  Services other;
  as_another_window(other);
  RuntimeInstallOptions other_options = options;
  std::vector<Step> other_steps;
  options.reached = [&](std::string_view point) {
    if (point != "decided") return;
    install_runtime(
        other,
        [&](std::string_view status, std::string_view message) {
          other_steps.emplace_back(status, message);
        },
        false, other_options);
  };
  store_runtime_message(services, "an earlier failure");
  run();
  ASSERT_EQ(other_steps.back(), Step("ok", "Quorvel runtime 1.4.0 installed (Ombrine is ready)."));
  EXPECT_TRUE(steps.empty()) << dump_steps();
  EXPECT_EQ(slot(), "<empty>");
  EXPECT_EQ(requests_for(part_path(kRuntimeProduct, "1.4.0", 1)), 1u);
  EXPECT_EQ(installed_runtime_version(services.paths), "1.4.0");
}

// The cause of a failed run ends the sentence's first part with one mark: its own, when it asks a
// question or is a finished sentence, else a full stop.
TEST(RuntimeFailureSentence, TheCauseEndsWithOneMark) {
  const std::string tail = " Quorvel itself is fine; click Finish setup to try again.";
  const std::pair<std::string, std::string> rows[] = {
      {"the download stalled - tried 4 times", "the download stalled - tried 4 times."},
      {"could not write the download (No space left on device) - is the disk full?",
       "could not write the download (No space left on device) - is the disk full?"},
      {"Quorvel's server can't be reached. Check your internet connection and try again.",
       "Quorvel's server can't be reached. Check your internet connection and try again."},
      {"the runtime self-check failed: stop!", "the runtime self-check failed: stop!"},
      {"the runtime self-check failed: ", "the runtime self-check failed: ."},
  };
  for (const auto& [cause, ending] : rows) {
    EXPECT_EQ(runtime_failure_sentence(cause),
              "Ombrine's runtime could not be installed: " + ending + tail);
  }
}

// The copy in place cannot be moved aside for the new one. Only an entry found busy can be DaVinci
// Resolve holding its files, and only then is the user asked to quit it; a folder that may not be
// written (here the runtime folder made read-only, as for an ordinary user) is said in the
// system's own words. Either way the copy in place stays.
TEST_F(RuntimeInstall, ACopyThatCannotBeMovedAsideSaysWhy) {
  enum class Fault { ReadOnlyFolder, Busy };
  struct Case {
    const char* name;
    bool models_only;  // a models install; else a forced reinstall of the same runtime version
    Fault fault;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"models, read-only runtime folder", true, Fault::ReadOnlyFolder,
       "could not move the installed models aside (Permission denied)"},
      {"runtime, read-only runtime folder", false, Fault::ReadOnlyFolder,
       "could not move the installed runtime 1.3.0 aside (Permission denied)"},
      {"models, busy", true, Fault::Busy,
       "the runtime is in use - quit DaVinci Resolve and try again (Device or resource busy)"},
      {"runtime, busy", false, Fault::Busy,
       "an older copy of runtime 1.3.0 is in use - quit DaVinci Resolve and try again (Device or "
       "resource busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.3.0", "7");
    publish(backend, kModelsProduct, "8", models_pack("8"));
    const fs::path place = c.models_only ? base() / "1.3.0/models" : base() / "1.3.0";
    const fs::path folder = place.parent_path();
    give_to_nobody({dir.path(), home.path()});
    options.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
      if (from == place && c.fault == Fault::Busy) {
        return Error{kEntryBusy, system_error_text(EBUSY)};
      }
      if (from == place) ::chmod(folder.c_str(), 0555);
      return rename_no_replace_with_retry(from, to, services.sleep, options.rename_policy);
    };
    auto ended = testing::run_in_child(
        [&] {
          if (!become_nobody()) return 2;
          run(/*force=*/!c.models_only);
          return write_file(home / "last-step", steps.back().first + ": " + steps.back().second)
                     ? 0
                     : 3;
        },
        30s);
    options.rename = nullptr;
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(ended, 0);

    EXPECT_EQ(read_text(home / "last-step"), "error: " + failure(c.cause));
    EXPECT_EQ(installed_runtime_version(services.paths), "1.3.0");
    EXPECT_EQ(read_text(base() / "1.3.0/models/weights/model.bin"), "weights 7");
    steps.clear();
  }
}

// The backend's answer for the models when it has nothing newer to offer: no update, and no
// latest version (the member is optional).
FakeReply no_models_update() { return FakeReply::json(R"({"update_available":false})"); }

// A run that brings no models of its own (none offered, none newer, or their address not given)
// brings the installed ones along into the new runtime, checked there, and records them: a runtime
// update never leaves fewer models than it found, and the runtime that held them is swept.
TEST_F(RuntimeInstall, ARunThatBringsNoModelsBringsTheInstalledOnesAlong) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> models_answer;
    bool force;
    std::string runtime;  // the runtime that the run installs
  };
  const std::vector<Case> cases = {
      {"an update, no newer models and no latest version",
       [](FakeBackend& backend) {
         backend.function_for_product("check-update", kModelsProduct, no_models_update());
       },
       false, "1.5.0"},
      {"an update, no models published",
       [](FakeBackend& backend) {
         backend.function_for_product(
             "check-update", kModelsProduct,
             FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404));
       },
       false, "1.5.0"},
      {"an update, newer models whose address is not given",
       [](FakeBackend& backend) {
         publish(backend, kModelsProduct, "2.1.0", models_pack("2.1.0"));
         backend.function_for_product(
             "get-download", kModelsProduct,
             FakeReply::json(R"({"ok":false,"error":"server_error"})", 500));
       },
       false, "1.5.0"},
      {"a reinstall of the same runtime, no newer models",
       [](FakeBackend& backend) {
         backend.function_for_product("check-update", kModelsProduct, no_models_update());
       },
       true, "1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.4.0", "2.0.0");
    write_text(base() / "1.4.0/the-copy-in-place", "");
    c.models_answer(backend);
    if (c.runtime != "1.4.0") publish(backend, kRuntimeProduct, c.runtime, runtime_pack(c.runtime));
    run(c.force);

    EXPECT_EQ(milestones(), a_whole_install(c.runtime)) << dump_steps();
    EXPECT_EQ(installed_runtime_version(services.paths), c.runtime);
    EXPECT_EQ(installed_models_version(services.paths), "2.0.0");
    EXPECT_EQ(record()["models_version"], "2.0.0");
    EXPECT_EQ(record()["models_sha256"], sha256_hex(models_pack("2.0.0")));
    EXPECT_EQ(read_text(base() / c.runtime / "models/weights/model.bin"), "weights 2.0.0");
    EXPECT_EQ(names_in(base() / c.runtime / "models"),
              (std::set<std::string>{kModelsManifestName, "weights"}));
    EXPECT_FALSE(fs::exists(base() / c.runtime / "the-copy-in-place"));
    EXPECT_EQ(names_in(base()), (std::set<std::string>{c.runtime, "runtime.json"}));
    steps.clear();
  }
  // The newer models that could not be fetched are still offered.
  EXPECT_TRUE(models_need_install(services.paths, "2.1.0"));
}

// Installed models that cannot come along stop the update before anything moves: the runtime and
// the models in place stay as they were, recorded as they were, and the cause says why. A copy that
// meets a full disk counts as one that cannot come along.
TEST_F(RuntimeInstall, ModelsThatCannotComeAlongStopTheUpdate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& models)> spoil;
    bool full_disk;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a model changed on disk",
       [](const fs::path& models) {
         std::string bytes = read_text(models / "weights/model.bin");
         bytes[0] = 'W';
         write_text(models / "weights/model.bin", bytes);
       },
       false, "weights/model.bin failed its checksum"},
      {"a link among the models",
       [](const fs::path& models) {
         fs::create_symlink(models / "weights/model.bin", models / "weights/extra.bin");
       },
       false, "weights/extra.bin: not a regular file"},
      {"a full disk", [](const fs::path&) {}, true, "weights/model.bin: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    services.paths = home.paths();
    // Models too large for the disk that the child is left with; the runtime is far smaller.
    publish(backend, kModelsProduct, "2.0.0", models_pack("2.0.0", std::string(2 << 20, 'w')));
    install_first("1.4.0", "");
    ASSERT_EQ(installed_models_version(services.paths), "2.0.0");
    c.spoil(base() / "1.4.0/models");
    std::string weights = read_text(base() / "1.4.0/models/weights/model.bin");
    auto record_before = record();
    backend.function_for_product("check-update", kModelsProduct, no_models_update());
    publish(backend, kRuntimeProduct, "1.5.0", runtime_pack("1.5.0"));
    auto ended = testing::run_in_child(
        [&] {
          if (c.full_disk) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 1 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
          }
          run();
          return write_file(home / "last-step", steps.back().first + ": " + steps.back().second)
                     ? 0
                     : 3;
        },
        30s);
    ASSERT_EQ(ended, 0);
    EXPECT_EQ(read_text(home / "last-step"),
              "error: " + failure("could not bring the installed AI models 2.0.0 along into "
                                  "runtime 1.5.0 (" +
                                  c.detail + ")"));
    EXPECT_EQ(record(), record_before);
    EXPECT_EQ(installed_runtime_version(services.paths), "1.4.0");
    EXPECT_EQ(installed_models_version(services.paths), "2.0.0");
    EXPECT_EQ(read_text(base() / "1.4.0/models/weights/model.bin"), weights);
    EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.4.0", "runtime.json"}));
  }
}

// A swap that cannot be noted (the disk full) is not made: the run ends with the cause before
// anything moves, and the runtime and the models in place stay as they were, recorded as they were.
TEST_F(RuntimeInstall, ASwapThatCannotBeNotedIsNotMade) {
  enum class Kind { Update, Reinstall, Models };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::Update, "an update"}, {Kind::Reinstall, "a reinstall"}, {Kind::Models, "models"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    TempDir home;
    services.paths = home.paths();
    install_first("1.4.0", "2.0.0");
    write_text(base() / "1.4.0/the-copy-in-place", "");
    auto record_before = record();
    if (kind == Kind::Update) {
      backend.function_for_product("check-update", kModelsProduct, no_models_update());
      publish(backend, kRuntimeProduct, "1.5.0", runtime_pack("1.5.0"));
    } else {
      publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
      publish(backend, kModelsProduct, "2.1.0", models_pack("2.1.0"));
    }
    rlimit file_size{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size), 0);
    options.reached = [&](std::string_view point) {
      if (point != "noting") return;
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit tiny{16, file_size.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &tiny);
    };
    auto ended = testing::run_in_child(
        [&] {
          run(/*force=*/kind == Kind::Reinstall);
          ::setrlimit(RLIMIT_FSIZE, &file_size);
          return write_file(home / "last-step", steps.back().first + ": " + steps.back().second)
                     ? 0
                     : 3;
        },
        30s);
    options.reached = nullptr;
    ASSERT_EQ(ended, 0);
    EXPECT_EQ(read_text(home / "last-step"),
              "error: " + failure("could not write " + (base() / kRuntimeSwapNoteName).string() +
                                  " (File too large)"));
    EXPECT_EQ(record(), record_before);
    EXPECT_EQ(installed_models_version(services.paths), "2.0.0");
    EXPECT_EQ(read_text(base() / "1.4.0/models/weights/model.bin"), "weights 2.0.0");
    EXPECT_TRUE(fs::exists(base() / "1.4.0/the-copy-in-place"));
    EXPECT_EQ(names_in(base()), (std::set<std::string>{"1.4.0", "runtime.json"}));
    EXPECT_EQ(count_prefixed(names_in(base() / "1.4.0"), ".incoming-models-"), 0u);
  }
}

// An update, a reinstall and a models install killed at each point of their swap: the next start
// (its put-back, before the page first reads the runtime) finds runtime.json naming what is in
// place, the runtime and the models that were there before the swap or those it brought, and its
// tidy leaves nothing of the killed run but the downloads of versions not installed.
TEST_F(RuntimeInstall, ASwapKilledAtAnyPointIsRecordedAsWhatIsInPlace) {
  enum class Kind { Update, Reinstall, Models };
  enum class Point { WritingNote, Noted, BetweenMoves, BeforeRecord, InSweep };
  const std::map<Kind, std::string> kind_names = {
      {Kind::Update, "an update (the models brought along)"},
      {Kind::Reinstall, "a reinstall with new models"},
      {Kind::Models, "a models install"}};
  const std::map<Point, std::string> point_names = {
      {Point::WritingNote, "killed writing the note"},
      {Point::Noted, "killed between the note and the first move"},
      {Point::BetweenMoves, "killed between the two moves"},
      {Point::BeforeRecord, "killed after the move in, before runtime.json"},
      {Point::InSweep, "killed inside the sweep's removal"}};
  for (const auto& [kind, kind_name] : kind_names) {
    for (const auto& [point, point_name] : point_names) {
      // An update moves nothing aside: its version has no folder yet.
      if (kind == Kind::Update && point == Point::BetweenMoves) continue;
      SCOPED_TRACE(kind_name + ", " + point_name);
      TempDir home;
      services.paths = home.paths();
      install_first("1.4.0", "2.0.0");
      write_text(base() / "1.4.0/the-copy-in-place", "");
      std::string runtime = "1.4.0", models = "2.1.0";
      if (kind == Kind::Update) {
        runtime = "1.5.0";
        models = "2.0.0";
        backend.function_for_product("check-update", kModelsProduct, no_models_update());
        publish(backend, kRuntimeProduct, runtime, runtime_pack(runtime));
      } else {
        publish(backend, kRuntimeProduct, "1.4.0", runtime_pack("1.4.0"));
        publish(backend, kModelsProduct, models, models_pack(models));
      }
      if (point == Point::InSweep) {
        // An older runtime that an earlier sweep left (DaVinci Resolve was running then).
        write_text(base() / "1.3.0" / kRuntimeManifestName, "{}");
        write_text(base() / "1.3.0/bin/python3", "");
      }
      fs::path place = kind == Kind::Models ? base() / "1.4.0/models" : base() / runtime;
      if (point == Point::Noted) {
        options.reached = [](std::string_view reached) {
          if (reached == "noted") ::raise(SIGKILL);
        };
      }
      if (point == Point::BetweenMoves) {
        options.rename = killing_rename([&](const fs::path& from, const fs::path& to) {
          return to == place && from.parent_path().filename().string().rfind(".incoming-", 0) == 0;
        });
      }
      auto killed = testing::run_in_child(
          [&] {
            if (point == Point::WritingNote) {
              testing::kill_at_file_call(FileCall::Rename,
                                         std::string(kRuntimeSwapNoteName) + ".tmp-");
            } else if (point == Point::BeforeRecord) {
              testing::kill_at_file_call(FileCall::Rename, "runtime.json.tmp-");
            } else if (point == Point::InSweep) {
              testing::kill_at_file_call(FileCall::Removal, kind == Kind::Models
                                                                ? kModelsManifestName
                                                                : kRuntimeManifestName);
            }
            run(/*force=*/kind == Kind::Reinstall);
            return 0;
          },
          30s);
      options.reached = nullptr;
      options.rename = nullptr;
      if (killed != 128 + SIGKILL) {
        ADD_FAILURE() << "the run was not killed there";
        continue;
      }

      // What the swap brought is what runtime.json is to name, once it is in place.
      bool swapped = point == Point::BeforeRecord || point == Point::InSweep;
      std::string in_place_runtime = swapped ? runtime : "1.4.0";
      std::string in_place_models = swapped ? models : "2.0.0";
      auto names_what_is_in_place = [&] {
        EXPECT_EQ(installed_runtime_version(services.paths), in_place_runtime);
        EXPECT_EQ(installed_models_version(services.paths), in_place_models);
        EXPECT_EQ(record()["version"], in_place_runtime);
        EXPECT_EQ(record()["models_version"], in_place_models);
        EXPECT_EQ(read_text(base() / in_place_runtime / "models/weights/model.bin"),
                  "weights " + in_place_models);
      };
      put_back_runtime_store(services.paths);
      names_what_is_in_place();
      tidy_runtime_store(services.paths);
      names_what_is_in_place();
      EXPECT_EQ(fs::exists(base() / in_place_runtime / "the-copy-in-place"),
                !swapped || kind == Kind::Models);

      std::set<std::string> left = without_downloads(names_in(base()));
      // Killed before its note, a run of a version not installed leaves its incoming folder to the
      // next install, as a run killed while unpacking does.
      if (point == Point::WritingNote && kind == Kind::Update) left.erase(".incoming-1.5.0");
      EXPECT_EQ(left, (std::set<std::string>{in_place_runtime, "runtime.json"}));
      std::set<std::string> inside = names_in(base() / in_place_runtime);
      if (point == Point::WritingNote && kind == Kind::Models)
        inside.erase(".incoming-models-2.1.0");
      std::erase_if(inside, [](const std::string& name) { return name[0] != '.'; });
      EXPECT_EQ(inside, (std::set<std::string>{".self-check-args", ".self-check-env",
                                               ".self-check-stdin"}));
      steps.clear();
    }
  }
}

}  // namespace
}  // namespace quorvel
