#include "install/plugin_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "app/install_commands.h"
#include "install/ofx_cache.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "support/fake_backend.h"
#include "support/mac_tools.h"
#include "support/step_recorder.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::FakeTools;
using testing::make_zip;
using testing::read_text;
using testing::Step;
using testing::TempDir;
using testing::write_text;
using testing::ZipEntry;

constexpr const char* kBundle = "QuorvelPro.ofx.bundle";
const std::string kDownloading = "Downloading Quorvel\u2026";
const std::string kInstalling = "Installing (admin)\u2026";

// Every file below `root` with its content ("name/" for a folder, "-> target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return files;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = read_text(it->path());
    }
  }
  return files;
}

std::string release_zip(const std::string& marker = "new") {
  return make_zip({
      {"release/README.txt", "read me"},
      {"release/" + std::string(kBundle) + "/Contents/Info.plist", marker + " plist"},
      {"release/" + std::string(kBundle) + "/Contents/MacOS/QuorvelPro.ofx", marker + " binary"},
  });
}

// One install's world: a temporary home, root and temporary folder, the fixture backend and the
// stand-in macOS tools.
struct InstallWorld {
  InstallWorld() {
    services.paths = dir.paths();
    services.http = backend.settings();
    services.events = steps;
    const passwd* user = ::getpwuid(::geteuid());
    ::setenv("USER", user ? user->pw_name : "nobody", 1);
    fs::create_directories(plugins());
  }

  fs::path plugins() const { return ofx_plugins_dir(services.paths); }
  fs::path installed() const { return plugins() / kBundle; }
  fs::path work() const { return temp_work_dir(services.paths); }

  // get-download offers `zip` at /files/plugin.zip under `version`, with its checksum transformed.
  void offer(const std::string& version, const std::string& zip,
             const std::function<std::string(std::string)>& checksum = [](std::string s) { return s; }) {
    backend.serve_file("/files/plugin.zip", zip);
    json answer = {{"download_url", backend.url("/files/plugin.zip")},
                   {"version", version},
                   {"sha256", checksum(sha256_hex(zip))}};
    backend.function_for_product("get-download", "quorvel-pro", FakeReply::json(answer.dump()));
  }

  void install_old_bundle() {
    write_text(installed() / "Contents" / "Info.plist", "old plist");
    write_text(installed() / "Contents" / "MacOS" / "QuorvelPro.ofx", "old binary");
    write_text(installed() / "Contents" / "Resources" / "old-only.txt", "old");
  }

  // Makes the installed bundle look unwritable: the probe's name is taken by a folder.
  void make_bundle_unwritable() { fs::create_directories(installed() / ".qv_writable_probe"); }

  Result<PluginInstallOutcome> run() {
    auto options = plugin_install_options(manager, services);
    return install_plugin_bundle(services, options);
  }

  std::string error_of(const Result<PluginInstallOutcome>& result) {
    return result.ok() ? std::string("<ok>") : result.error().code + ": " + result.error().message;
  }

  TempDir dir;
  Services services;
  Manager manager;
  FakeBackend backend;
  FakeTools tools = testing::working_mac_tools(dir.path());
  std::shared_ptr<testing::StepRecorder> steps = std::make_shared<testing::StepRecorder>();
};

const std::map<std::string, std::string> kNewBundle = {
    {"Contents/", ""},
    {"Contents/Info.plist", "new plist"},
    {"Contents/MacOS/", ""},
    {"Contents/MacOS/QuorvelPro.ofx", "new binary"},
};

// The flow of one install, case by case: what the world holds, what the user reads, which steps
// were sent and what ends up installed.
TEST(PluginInstall, FlowTable) {
  struct Case {
    const char* name;
    std::function<void(InstallWorld&)> arrange;
    std::string error;  // "<ok>" for success
    std::vector<Step> steps;
    std::function<void(InstallWorld&)> check;
  };
  auto ok_steps = [](const std::string& version) {
    return std::vector<Step>{{"install_pro", "running", kDownloading},
                             {"install_pro", "running", kInstalling},
                             {"install_pro", "ok", "Quorvel " + version + " installed."}};
  };
  auto old_bundle_intact = [](InstallWorld& t) {
    EXPECT_EQ(snapshot(t.installed()), (std::map<std::string, std::string>{
                                           {".qv_writable_probe/", ""},
                                           {"Contents/", ""},
                                           {"Contents/Info.plist", "old plist"},
                                           {"Contents/MacOS/", ""},
                                           {"Contents/MacOS/QuorvelPro.ofx", "old binary"},
                                           {"Contents/Resources/", ""},
                                           {"Contents/Resources/old-only.txt", "old"},
                                       }));
    EXPECT_EQ(t.manager.lock()->installed_pro_version, std::nullopt);
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no release published: skipped",
       [](InstallWorld& t) {
         t.backend.function("get-download",
                            FakeReply::json(R"({"ok":false,"error":"release_not_found"})", 404));
       },
       "<ok>",
       {{"install_pro", "running", kDownloading},
        {"install_pro", "skip", "No release is published yet (Phase 3). Try again later."}},
       [](InstallWorld& t) {
         EXPECT_FALSE(fs::exists(t.work()));
         EXPECT_EQ(t.manager.lock()->installed_pro_version, std::nullopt);
       }});
  cases.push_back(
      {"first install through the administrator copy, checksum in upper case",
       [](InstallWorld& t) { t.offer("2.5.0", release_zip(), [](std::string s) {
                                std::string upper;
                                for (char c : s) upper += static_cast<char>(std::toupper(c));
                                return upper;
                              }); },
       "<ok>", ok_steps("2.5.0"),
       [](InstallWorld& t) {
         EXPECT_EQ(snapshot(t.installed()), kNewBundle);
         EXPECT_EQ(t.manager.lock()->installed_pro_version, "2.5.0");
         EXPECT_EQ(t.tools.calls_of("osascript").size(), 1u);
         EXPECT_TRUE(fs::is_directory(t.services.paths.system("/Library/Application Support/Quorvel")));
         EXPECT_TRUE(fs::exists(t.work() / "Quorvel-2.5.0.zip"));
         // Saved, and the unpacked tree that root read from is gone.
         EXPECT_NE(read_text(*t.services.paths.app_support() / "QuorvelManager" / "state.json")
                       .find("\"installed_pro_version\": \"2.5.0\""),
                   std::string::npos);
         for (const auto& entry : fs::directory_iterator(t.work())) {
           EXPECT_FALSE(fs::is_directory(entry.path())) << entry.path();
         }
       }});
  cases.push_back({"a writable installed bundle is replaced directly",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.1", release_zip());
                   },
                   "<ok>", ok_steps("2.5.1"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_TRUE(t.tools.calls_of("osascript").empty());
                     // Nothing of the swap is left beside the bundle.
                     EXPECT_EQ(snapshot(t.plugins()).size(), kNewBundle.size() + 1);
                   }});
  cases.push_back({"checksum mismatch writes no ZIP",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.0", release_zip(), [](std::string) { return std::string(64, 'a'); });
                   },
                   "local: Downloaded file failed verification (sha256 " +
                       sha256_hex(release_zip()) + " != " + std::string(64, 'a') + ").",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) {
                     EXPECT_TRUE(snapshot(t.work()).empty());
                     EXPECT_EQ(read_text(t.installed() / "Contents" / "Info.plist"), "old plist");
                   }});
  cases.push_back({"an offer without a checksum is refused",
                   [](InstallWorld& t) { t.offer("2.5.0", release_zip(), [](std::string) { return std::string(); }); },
                   "local: The server gave no checksum for the Quorvel download, so it was not "
                   "installed. Please try again later.",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) {
                     EXPECT_FALSE(fs::exists(t.installed()));
                     EXPECT_TRUE(t.backend.requests().size() == 1u);
                   }});
  cases.push_back({"an error page is never unpacked",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip());
                     t.backend.on("/files/plugin.zip",
                                  FakeReply::with(500, "<html>oops</html>", "text/html"));
                   },
                   "local: Download failed: the server answered 500",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) {
                     EXPECT_TRUE(snapshot(t.work()).empty());
                     EXPECT_FALSE(fs::exists(t.installed()));
                   }});
  cases.push_back({"DaVinci Resolve open at the start",
                   [](InstallWorld& t) {
                     testing::resolve_runs_from(t.tools, t.dir.path(), 1);
                     t.offer("2.5.0", release_zip());
                   },
                   "local: DaVinci Resolve is open. Please quit Resolve fully, then try again.",
                   {},
                   [](InstallWorld& t) { EXPECT_TRUE(t.backend.requests().empty()); }});
  cases.push_back({"DaVinci Resolve started during the download",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     testing::resolve_runs_from(t.tools, t.dir.path(), 2);
                     t.offer("2.5.0", release_zip());
                   },
                   "local: DaVinci Resolve is open. Please quit Resolve fully, then try again.",
                   {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
                   [](InstallWorld& t) {
                     EXPECT_EQ(read_text(t.installed() / "Contents" / "Info.plist"), "old plist");
                     EXPECT_TRUE(t.tools.calls_of("ditto").empty());
                   }});
  cases.push_back({"the direct ditto fails: the administrator copy takes over",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.0", release_zip());
                     // Fails the first time only.
                     t.tools.set_script("ditto", "f='" + (t.dir / "ditto-failed").string() +
                                                     "'\n[ -e \"$f\" ] || { touch \"$f\"; exit 1; }\n"
                                                     "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(t.tools.calls_of("osascript").size(), 1u);
                   }});
  cases.push_back({"a failing ditto everywhere leaves the installed bundle whole",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.make_bundle_unwritable();
                     t.offer("2.5.0", release_zip());
                     t.tools.set_script("ditto", "mkdir -p \"$2\"; echo half > \"$2/half\"; exit 1\n");
                   },
                   "local: Install (admin) step failed: authorization was cancelled or failed",
                   {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
                   old_bundle_intact});
  cases.push_back({"a cancelled prompt leaves the installed bundle whole",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.make_bundle_unwritable();
                     t.offer("2.5.0", release_zip());
                     t.tools.set_script("osascript", "exit 1\n");
                   },
                   "local: Install (admin) step failed: authorization was cancelled or failed",
                   {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
                   old_bundle_intact});
  cases.push_back({"osascript missing",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip());
                     t.tools.remove("osascript");
                   },
                   "local: Install (admin) step failed: No such file or directory",
                   {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
                   [](InstallWorld& t) { EXPECT_FALSE(fs::exists(t.installed())); }});
  cases.push_back({"a version holding a slash names the ZIP latest",
                   [](InstallWorld& t) { t.offer("2.5/../x", release_zip()); },
                   "<ok>", ok_steps("2.5/../x"),
                   [](InstallWorld& t) {
                     EXPECT_TRUE(fs::exists(t.work() / "Quorvel-latest.zip"));
                     EXPECT_EQ(t.manager.lock()->installed_pro_version, "2.5/../x");
                   }});
  cases.push_back({"a download without a bundle",
                   [](InstallWorld& t) { t.offer("2.5.0", make_zip({{"a/b/c.txt", "x"}})); },
                   "local: No .ofx.bundle found in the download.",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) { EXPECT_FALSE(fs::exists(t.installed())); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_unique<InstallWorld>();
    c.arrange(*world);
    auto result = world->run();
    EXPECT_EQ(world->error_of(result), c.error);
    EXPECT_EQ(world->steps->steps(), c.steps);
    c.check(*world);
  }
}

}  // namespace
}  // namespace quorvel
