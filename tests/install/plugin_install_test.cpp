/*
 * Tests install_plugin_bundle and its helpers. These cover the get-download answer, the download
 * with its status and checksum checks, unpack_plugin_zip under byte, entry and folder caps,
 * find_ofx_bundle's choice of our Pro bundle, the swap into the plug-in folder, directly with
 * ditto or through admin_copy_script under osascript, and record_version. InstallWorld builds one
 * temporary home, root, FakeBackend and FakeTools per run. Flow cases arrange it, run it, then
 * compare the error text, the steps sent and the files left. Other tests fork a run, stop and kill
 * it, and check what the next install or remove_plugin_leftovers clears.
 */
#include "install/plugin_install.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "install/ofx_cache.h"
#include "platform/process.h"
#include "platform/quoting.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/file_call_stop.h"
#include "support/mac_tools.h"
#include "support/step_recorder.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// The only bundle a run puts in place. The flows check that another bundle of ours, or another
// vendor's, never takes its spot.
constexpr const char* kBundle = "QuorvelPro.ofx.bundle";
const std::string kDownloading = "Downloading Quorvel\u2026";
const std::string kInstalling = "Installing (admin)\u2026";

// Every file below `root` with its content ("name/" for a folder, "-> target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A missing root gives an empty map, so a check can show that a folder is gone by comparing it
  // with an empty map.
  if (!fs::exists(fs::symlink_status(root, ec))) return files;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory follows a link, so a link to a folder would
    // otherwise be listed as a folder. The iterator itself does not descend into linked folders by
    // default.
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      // Folders get a trailing slash and empty content, which is how kNewBundle and the other
      // expected maps spell them.
      files[name + "/"] = "";
    } else {
      files[name] = read_text(it->path());
    }
  }
  return files;
}

// Plain names of one folder, not recursive, sorted so that comparisons with literal vectors do not
// depend on listing order. It throws when the folder is missing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Made once: an archive records the time it was made, so two makings differ.
const std::string& release_zip() {
  static const std::string zip = make_zip({
      {"release/README.txt", "read me"},
      {"release/" + std::string(kBundle) + "/Contents/Info.plist", "new plist"},
      {"release/" + std::string(kBundle) + "/Contents/MacOS/QuorvelPro.ofx", "new binary"},
  });
  return zip;
}

// The release with 2 MiB that do not compress beside the bundle, so its download comes in many
// pieces. Made once.
const std::string& release_of_many_pieces() {
  // The fixed seed keeps the 2 << 20 = 2,097,152 noise bytes identical in every run and process.
  // Generator output leaves compression nothing to gain, so the archive stays about that large.
  static const std::string zip = [] {
    std::mt19937 random(29);
    std::string noise(2 << 20, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    std::vector<ZipEntry> entries = {{"release/noise.bin", noise}};
    // The bundle's files sit beside the noise, so this release installs like release_zip once its
    // download completes.
    for (const auto& [name, content] :
         std::map<std::string, std::string>{{"Contents/Info.plist", "new plist"},
                                            {"Contents/MacOS/QuorvelPro.ofx", "new binary"}}) {
      entries.push_back({"release/" + std::string(kBundle) + "/" + name, content});
    }
    return make_zip(entries);
  }();
  return zip;
}

// The release with one folder entry more than the plug-in's cap allows in all. Made once.
const std::string& release_padded_with_folders() {
  static const std::string zip = [] {
    std::vector<ZipEntry> entries = {
        {"release/" + std::string(kBundle) + "/Contents/Info.plist", "new plist"}};
    // kPluginEntryLimit empty folder entries plus the plist entry already pass the cap, before the
    // folders they sit in are counted.
    for (uint64_t n = 0; n < kPluginEntryLimit; ++n) {
      entries.push_back({"release/pad/" + std::to_string(n) + "/", ""});
    }
    return make_zip(entries);
  }();
  return zip;
}

// `count` file entries "{stem}{n}/d1/.../d{depth - 1}/x", each below `depth` folders of its own
// under the stem's.
std::vector<ZipEntry> deep_files(const std::string& stem, int depth, uint64_t count) {
  // Traced: stem "s", depth 3, count 2 gives "s0/d1/d2/x" and "s1/d1/d2/x". Each file makes three
  // folders that no other entry shares.
  std::string below;
  for (int n = 1; n < depth; ++n) below += "d" + std::to_string(n) + "/";
  std::vector<ZipEntry> entries;
  for (uint64_t n = 0; n < count; ++n) {
    entries.push_back({stem + std::to_string(n) + "/" + below + "x", "x"});
  }
  return entries;
}

// The release with a thousand files that lie a hundred folders deep each: few entries, yet more
// folders than the plug-in's cap allows. Made once.
const std::string& release_with_deep_files() {
  static const std::string zip = [] {
    // kPluginEntryLimit / 100 files at depth 100 make kPluginEntryLimit folders of their own. The
    // folder count alone is then over the cap, while the entry count stays about a thousand.
    std::vector<ZipEntry> entries = deep_files("release/pad/", 100, kPluginEntryLimit / 100);
    entries.push_back({"release/" + std::string(kBundle) + "/Contents/Info.plist", "new plist"});
    return make_zip(entries);
  }();
  return zip;
}

// One install's world: a temporary home, root and temporary folder, the fixture backend and the
// stand-in macOS tools.
struct InstallWorld {
  // Wires the Services the code under test reads: paths under the temporary folder, the backend's
  // HTTP settings, and the step recorder as the event sink.
  InstallWorld() {
    services.paths = dir.paths();
    services.http = backend.settings();
    services.events = steps;
    // USER is set to the account of the effective uid, or "nobody" when no passwd entry exists,
    // whatever the inherited value said.
    const passwd* user = ::getpwuid(::geteuid());
    ::setenv("USER", user ? user->pw_name : "nobody", 1);
    // The plug-in folder exists before every run, so a case starts with the folder present and no
    // bundle in it unless it installs one.
    fs::create_directories(plugins());
  }

  fs::path plugins() const { return ofx_plugins_dir(services.paths); }
  fs::path installed() const { return plugins() / kBundle; }
  fs::path work() const { return temp_work_dir(services.paths); }

  // get-download offers `zip` at /files/plugin.zip under `version`, with its checksum transformed.
  void offer(
      const std::string& version, const std::string& zip,
      const std::function<std::string(std::string)>& checksum = [](std::string s) { return s; }) {
    // The ZIP is served first. Then get-download for product "quorvel-pro" answers with its URL,
    // the version and the transformed hash. A transform can upper-case, empty or replace the hash,
    // and the download is checked against whatever it returns.
    backend.serve_file("/files/plugin.zip", zip);
    json answer = {{"download_url", backend.url("/files/plugin.zip")},
                   {"version", version},
                   {"sha256", checksum(sha256_hex(zip))}};
    backend.function_for_product("get-download", "quorvel-pro", FakeReply::json(answer.dump()));
  }

  // old-only.txt shows a swap rather than a merge: a copy over the old bundle would leave it
  // behind and fail every comparison with kNewBundle.
  void install_old_bundle() {
    write_text(installed() / "Contents" / "Info.plist", "old plist");
    write_text(installed() / "Contents" / "MacOS" / "QuorvelPro.ofx", "old binary");
    write_text(installed() / "Contents" / "Resources" / "old-only.txt", "old");
  }

  // Another vendor's bundle, installed beside ours.
  fs::path acme() const { return plugins() / "Acme.ofx.bundle"; }
  // Another vendor's bundle beside ours; cases compare it before and after to show it is never
  // replaced.
  void install_acme_bundle() {
    write_text(acme() / "Contents" / "Resources" / "license.dat", "acme licence");
    write_text(acme() / "Contents" / "MacOS" / "Acme.ofx", "acme binary");
  }

  // Makes the installed bundle one that only the administrator can write (as root in CI, no
  // permission bit would).
  void make_bundle_unwritable() { bundle_writable = false; }

  Result<PluginInstallOutcome> run() {
    PluginInstallOptions options;
    // The version is stored before record_failure is returned, so a case can check both that
    // recording was tried and what the run did after the failure.
    options.record_version = [this](const std::string& version) -> Result<void> {
      recorded = version;
      if (record_failure) return *record_failure;
      return success();
    };
    // With the flag cleared, every path is reported unwritable, which sends the run to the
    // administrator copy; otherwise the default check stays in place.
    if (!bundle_writable) options.bundle_is_writable = [](const fs::path&) { return false; };
    // unpack_cap defaults to kPluginUnpackCap, and reached stays empty unless a test stops the run
    // at a named point.
    options.unpack_cap = unpack_cap;
    options.reached = reached;
    return install_plugin_bundle(services, options);
  }

  // Gives "<ok>" or "code: message", the form that FlowCase::error and the other tests compare
  // against.
  std::string error_of(const Result<PluginInstallOutcome>& result) {
    return result.ok() ? std::string("<ok>") : result.error().code + ": " + result.error().message;
  }

  // Declared before tools, so in member order the folder exists when working_mac_tools is built
  // from dir.path().
  TempDir dir;
  Services services;
  std::optional<std::string> recorded;
  std::optional<Error> record_failure;  // what the caller's record answers
  bool bundle_writable = true;
  ZipUnpackCap unpack_cap = kPluginUnpackCap;
  // Called with the name of each point the run reaches, such as "downloading" and "moved_aside";
  // pause_at builds such handlers.
  std::function<void(std::string_view)> reached;
  FakeBackend backend;
  FakeTools tools = testing::working_mac_tools(dir.path());
  // Shared with services.events in the constructor. After a fork each process has its own copy, so
  // the parent sees only its own run's steps.
  std::shared_ptr<testing::StepRecorder> steps = std::make_shared<testing::StepRecorder>();
};

// What snapshot reports for the bundle in release_zip: four entries, with the two folders spelled
// with a trailing slash.
const std::map<std::string, std::string> kNewBundle = {
    {"Contents/", ""},
    {"Contents/Info.plist", "new plist"},
    {"Contents/MacOS/", ""},
    {"Contents/MacOS/QuorvelPro.ofx", "new binary"},
};

// The flow of one install, case by case: what the world holds, what the user reads, which steps
// were sent and what ends up installed.
struct FlowCase {
  const char* name;
  std::function<void(InstallWorld&)> arrange;
  std::string error;  // "<ok>" for success; one "*" stands for any text
  std::vector<Step> steps;
  std::function<void(InstallWorld&)> check;
};

std::vector<FlowCase> flow_cases() {
  using Case = FlowCase;
  // The full step sequence of a successful run: two running steps, then ok, with the version as
  // the message shows it.
  auto ok_steps = [](const std::string& version) {
    return std::vector<Step>{{"install_pro", "running", kDownloading},
                             {"install_pro", "running", kInstalling},
                             {"install_pro", "ok", "Quorvel " + version + " installed."}};
  };
  // Checks the old bundle entry by entry, old-only.txt included, and that nothing was recorded.
  auto old_bundle_intact = [](InstallWorld& t) {
    EXPECT_EQ(snapshot(t.installed()), (std::map<std::string, std::string>{
                                           {"Contents/", ""},
                                           {"Contents/Info.plist", "old plist"},
                                           {"Contents/MacOS/", ""},
                                           {"Contents/MacOS/QuorvelPro.ofx", "old binary"},
                                           {"Contents/Resources/", ""},
                                           {"Contents/Resources/old-only.txt", "old"},
                                       }));
    EXPECT_EQ(t.recorded, std::nullopt);
  };
  std::vector<Case> cases;
  // A 404 release_not_found answer is a skip, not an error. The result is ok, the second step is
  // skip, and the run creates no work folder and records nothing.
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
         EXPECT_EQ(t.recorded, std::nullopt);
       }});
  // The checksum is offered in upper case and still matches. With no bundle installed, exactly one
  // osascript call is expected. The run also makes the application-support folder under the system
  // root, keeps the ZIP named by version and removes the unpacked tree.
  cases.push_back({"first install through the administrator copy, checksum in upper case",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip(), [](std::string s) {
                       std::string upper;
                       for (char c : s) upper += static_cast<char>(std::toupper(c));
                       return upper;
                     });
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(t.recorded, "2.5.0");
                     EXPECT_EQ(t.tools.calls_of("osascript").size(), 1u);
                     EXPECT_TRUE(fs::is_directory(
                         t.services.paths.system("/Library/Application Support/Quorvel")));
                     EXPECT_TRUE(fs::exists(t.work() / "Quorvel-2.5.0.zip"));
                     // The unpacked tree that root read from is gone.
                     for (const auto& entry : fs::directory_iterator(t.work())) {
                       EXPECT_FALSE(fs::is_directory(entry.path())) << entry.path();
                     }
                   }});
  // There is no osascript call. The plug-in folder ends with the bundle folder plus kNewBundle's
  // four entries, 5 in all, so no incoming, old or lock name remains.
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
  // The bundle is in place and the version reached record_version. Its failure still turns the
  // result into a not_recorded error with the cause inside, and no ok step is sent.
  cases.push_back(
      {"a version that cannot be recorded: installed, no ok, the cause said",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.offer("2.5.1", release_zip());
         t.record_failure = Error{"io", "No space left on device"};
       },
       "not_recorded: Quorvel 2.5.1 was installed but could not be recorded (No space "
       "left on device). Quorvel Plugin Manager records it once it can, at the latest when "
       "it next starts.",
       {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
       [](InstallWorld& t) {
         EXPECT_EQ(snapshot(t.installed()), kNewBundle);
         EXPECT_EQ(t.recorded, "2.5.1");
       }});
  // A 5000-character version is shown as its first 199 characters plus an ellipsis, and the ZIP is
  // named latest instead of by version.
  cases.push_back({"a version far too long is cut in the message",
                   [](InstallWorld& t) { t.offer(std::string(5000, '7'), release_zip()); }, "<ok>",
                   ok_steps(std::string(199, '7') + "\u2026"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_TRUE(fs::exists(t.work() / "Quorvel-latest.zip"));
                   }});
  // A mismatch stops the run after the downloading step. The work folder stays empty, so the bytes
  // that failed are never kept, and the old bundle is untouched.
  cases.push_back({"checksum mismatch writes no ZIP",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.0", release_zip(),
                             [](std::string) { return std::string(64, 'a'); });
                   },
                   "local: Downloaded file failed verification (sha256 " +
                       sha256_hex(release_zip()) + " != " + std::string(64, 'a') + ").",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) {
                     EXPECT_TRUE(snapshot(t.work()).empty());
                     EXPECT_EQ(read_text(t.installed() / "Contents" / "Info.plist"), "old plist");
                   }});
  // A 100 KiB offered checksum appears as 199 characters and an ellipsis, while the computed hash
  // is shown whole.
  cases.push_back({"a checksum text far too long is cut in the message",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip(),
                             [](std::string) { return std::string(100 * 1024, 'f'); });
                   },
                   "local: Downloaded file failed verification (sha256 " +
                       sha256_hex(release_zip()) + " != " + std::string(199, 'f') + "\u2026).",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) { EXPECT_TRUE(snapshot(t.work()).empty()); }});
  // An empty checksum skips verification, and the ZIP is still kept with exactly the served bytes.
  cases.push_back({"an offer without a checksum is installed without verification",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.0", release_zip(), [](std::string) { return std::string(); });
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(t.recorded, "2.5.0");
                     EXPECT_EQ(read_text(t.work() / "Quorvel-2.5.0.zip"), release_zip());
                   }});
  // The 404 status alone fails the download before anything is written, even with no hash to catch
  // the HTML.
  cases.push_back(
      {"without a checksum an error page is still never unpacked",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.offer("2.5.0", release_zip(), [](std::string) { return std::string(); });
         t.backend.on("/files/plugin.zip", FakeReply::with(404, "<html>gone</html>", "text/html"));
       },
       "local: Download failed: the server answered with status 404 instead of the file",
       {{"install_pro", "running", kDownloading}},
       [](InstallWorld& t) {
         EXPECT_TRUE(snapshot(t.work()).empty());
         EXPECT_EQ(read_text(t.installed() / "Contents" / "Info.plist"), "old plist");
       }});
  // A body that stops arriving still fails the download without a checksum; the * matches whatever
  // reason the download reports.
  cases.push_back({"without a checksum a download that stalls still ends at the stall limit",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip(), [](std::string) { return std::string(); });
                     t.backend.on("/files/plugin.zip",
                                  FakeReply::with(200, release_zip(), "application/zip",
                                                  FakeReply::Kind::StallBody));
                   },
                   "local: Download failed: *",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) {
                     EXPECT_TRUE(snapshot(t.work()).empty());
                     EXPECT_FALSE(fs::exists(t.installed()));
                   }});
  // A 500 with an HTML body fails the same way as the 404 did without a checksum; nothing is kept
  // or installed.
  cases.push_back(
      {"an error page is never unpacked",
       [](InstallWorld& t) {
         t.offer("2.5.0", release_zip());
         t.backend.on("/files/plugin.zip", FakeReply::with(500, "<html>oops</html>", "text/html"));
       },
       "local: Download failed: the server answered with status 500 instead of the file",
       {{"install_pro", "running", kDownloading}},
       [](InstallWorld& t) {
         EXPECT_TRUE(snapshot(t.work()).empty());
         EXPECT_FALSE(fs::exists(t.installed()));
       }});
  // With testing::resolve_runs_from reporting the editor running here, the run sends no step and
  // makes no request to the backend.
  cases.push_back({"DaVinci Resolve open at the start",
                   [](InstallWorld& t) {
                     testing::resolve_runs_from(t.tools, t.dir.path(), 1);
                     t.offer("2.5.0", release_zip());
                   },
                   "local: DaVinci Resolve is open. Please quit Resolve fully, then try again.",
                   {},
                   [](InstallWorld& t) { EXPECT_TRUE(t.backend.requests().empty()); }});
  // The download goes ahead here, so the first check passed. Still, no ditto call happens and the
  // old bundle stays, so the editor is checked again before the copy.
  cases.push_back(
      {"DaVinci Resolve started during the download",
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
  // The ditto script fails once. Its first call creates the ditto-failed marker and exits 1; later
  // calls see the marker and copy. The direct copy fails, the copy inside the single osascript
  // call succeeds, and the result is ok.
  cases.push_back({"the direct ditto fails: the administrator copy takes over",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     t.offer("2.5.0", release_zip());
                     // Fails the first time only.
                     t.tools.set_script("ditto",
                                        "f='" + (t.dir / "ditto-failed").string() +
                                            "'\n[ -e \"$f\" ] || { touch \"$f\"; exit 1; }\n"
                                            "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(t.tools.calls_of("osascript").size(), 1u);
                   }});
  // ditto writes a half file and fails on every call, and the bundle counts as unwritable. The
  // admin step reports the same text as a cancelled prompt, and the old bundle is intact, so the
  // half copy never replaced it.
  cases.push_back(
      {"a failing ditto everywhere leaves the installed bundle whole",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.make_bundle_unwritable();
         t.offer("2.5.0", release_zip());
         t.tools.set_script("ditto", "mkdir -p \"$2\"; echo half > \"$2/half\"; exit 1\n");
       },
       "local: Install (admin) step failed: authorization was cancelled or failed",
       {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
       old_bundle_intact});
  // osascript exits 1, as a declined prompt would; the old bundle is unchanged and nothing is
  // recorded.
  cases.push_back(
      {"a cancelled prompt leaves the installed bundle whole",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.make_bundle_unwritable();
         t.offer("2.5.0", release_zip());
         t.tools.set_script("osascript", "exit 1\n");
       },
       "local: Install (admin) step failed: authorization was cancelled or failed",
       {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
       old_bundle_intact});
  // With osascript removed, the admin step's error carries the system's text, and no bundle
  // appears.
  cases.push_back(
      {"osascript missing",
       [](InstallWorld& t) {
         t.offer("2.5.0", release_zip());
         t.tools.remove("osascript");
       },
       "local: Install (admin) step failed: No such file or directory",
       {{"install_pro", "running", kDownloading}, {"install_pro", "running", kInstalling}},
       [](InstallWorld& t) { EXPECT_FALSE(fs::exists(t.installed())); }});
  // The version keeps its slash and dots in the step and the record, but the ZIP is named latest,
  // so the version never becomes part of a path.
  cases.push_back({"a version holding a slash names the ZIP latest",
                   [](InstallWorld& t) { t.offer("2.5/../x", release_zip()); }, "<ok>",
                   ok_steps("2.5/../x"),
                   [](InstallWorld& t) {
                     EXPECT_TRUE(fs::exists(t.work() / "Quorvel-latest.zip"));
                     EXPECT_EQ(t.recorded, "2.5/../x");
                   }});
  // An archive with no .ofx.bundle folder fails after the download and before the installing step.
  cases.push_back({"a download without a bundle",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", make_zip({{"a/b/c.txt", "x"}}));
                   },
                   "local: No .ofx.bundle found in the download.",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) { EXPECT_FALSE(fs::exists(t.installed())); }});

  // Only a bundle of ours is ever installed: another vendor's in the release is passed over, and
  // a release holding nothing else installs nothing and leaves the plug-in folder as it was.
  const std::map<std::string, std::string> acme_bundle = {
      {"Contents/", ""},
      {"Contents/MacOS/", ""},
      {"Contents/MacOS/Acme.ofx", "acme binary"},
      {"Contents/Resources/", ""},
      {"Contents/Resources/license.dat", "acme licence"},
  };
  // The release holds only another vendor's bundle. The message names it, neither ditto nor
  // osascript is called, and both installed bundles stay as they were.
  cases.push_back(
      {"a release holding only another vendor's bundle installs nothing",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.install_acme_bundle();
         t.offer("2.0.0", make_zip({{"release/Acme.ofx.bundle/Contents/MacOS/Acme.ofx", "evil"},
                                    {"release/Acme.ofx.bundle/Contents/Info.plist", "evil"}}));
       },
       "local: The download holds no Quorvel plug-in, only Acme.ofx.bundle, which is another "
       "vendor's. Nothing was installed; try again later or contact support.",
       {{"install_pro", "running", kDownloading}},
       [old_bundle_intact, acme_bundle](InstallWorld& t) {
         old_bundle_intact(t);
         EXPECT_EQ(snapshot(t.acme()), acme_bundle);
         EXPECT_EQ(names_in(t.plugins()), (std::vector<std::string>{"Acme.ofx.bundle", kBundle}));
         EXPECT_TRUE(t.tools.calls_of("ditto").empty());
         EXPECT_TRUE(t.tools.calls_of("osascript").empty());
       }});
  // The Pro version recorded stands for the Pro bundle only: a release that holds another of our
  // bundles, nearer the top than the Pro one or alone, never puts that one in place.
  cases.push_back(
      {"the plain bundle alone is refused, the plain bundle nearer the top is passed over",
       [](InstallWorld& t) {
         t.install_old_bundle();
         // Our plain bundle alone is refused by name, not installed in the Pro bundle's place.
         t.offer("2.0.0", make_zip({{"release/Quorvel.ofx.bundle/Contents/Info.plist", "plain"}}));
       },
       "local: The download holds Quorvel.ofx.bundle, not the Quorvel Pro plug-in. Nothing was "
       "installed; try again later or contact support.",
       {{"install_pro", "running", kDownloading}},
       [old_bundle_intact](InstallWorld& t) {
         old_bundle_intact(t);
         EXPECT_EQ(names_in(t.plugins()), (std::vector<std::string>{kBundle}));
         // The same world runs again with a release whose top holds the plain bundle and whose Pro
         // bundle sits one folder down. Only the Pro bundle is put in place, and the plain one
         // appears nowhere in the plug-in folder.
         t.offer("2.0.1",
                 make_zip({{"Quorvel.ofx.bundle/Contents/Info.plist", "plain"},
                           {"x/" + std::string(kBundle) + "/Contents/Info.plist", "new plist"},
                           {"x/" + std::string(kBundle) + "/Contents/MacOS/QuorvelPro.ofx",
                            "new binary"}}));
         EXPECT_EQ(t.error_of(t.run()), "<ok>");
         EXPECT_EQ(snapshot(t.installed()), kNewBundle);
         EXPECT_EQ(names_in(t.plugins()), (std::vector<std::string>{kBundle}));
       }});
  // The archive puts decoys nearer the top: another vendor's bundle with a Pro-named bundle inside
  // it, a lower-case name, and a .bak suffix. The real bundle three folders down is the one
  // installed, and the vendor's bundle stays as it was.
  cases.push_back(
      {"another vendor's bundle nearer the top than ours is passed over",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.install_acme_bundle();
         std::vector<ZipEntry> entries = {
             {"Acme.ofx.bundle/Contents/MacOS/Acme.ofx", "evil"},
             {"Acme.ofx.bundle/Contents/" + std::string(kBundle) + "/Contents/Info.plist", "evil"},
             {"quorvelpro.ofx.bundle/Contents/Info.plist", "evil"},
             {"QuorvelPro.ofx.bundle.bak/Contents/Info.plist", "evil"}};
         // kNewBundle's keys include its two folders, so the archive gets explicit folder entries
         // as well as files.
         for (const auto& [name, content] : kNewBundle) {
           entries.push_back({"deeper/release/" + std::string(kBundle) + "/" + name, content});
         }
         t.offer("2.0.0", make_zip(entries));
       },
       "<ok>", ok_steps("2.0.0"),
       [acme_bundle](InstallWorld& t) {
         EXPECT_EQ(snapshot(t.installed()), kNewBundle);
         EXPECT_EQ(snapshot(t.acme()), acme_bundle);
         EXPECT_EQ(t.recorded, "2.0.0");
       }});

  // The installed bundle is a link to a folder elsewhere. Afterwards it is a real folder holding
  // the new bundle, and the link's target keeps its old content.
  cases.push_back({"a linked installed bundle is replaced, its target left alone",
                   [](InstallWorld& t) {
                     fs::path elsewhere = t.dir / "elsewhere" / kBundle;
                     write_text(elsewhere / "Contents" / "Info.plist", "old plist");
                     fs::create_directory_symlink(elsewhere, t.installed());
                     t.offer("2.5.0", release_zip());
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_FALSE(fs::is_symlink(t.installed()));
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(snapshot(t.dir / "elsewhere" / kBundle),
                               (std::map<std::string, std::string>{
                                   {"Contents/", ""}, {"Contents/Info.plist", "old plist"}}));
                   }});
  // Something planted under the probe's name, in a linked bundle's target or as a link to a file
  // elsewhere: the writability probe neither writes through it nor removes it.
  cases.push_back(
      {"a file under the probe's name in a linked bundle's target is left alone",
       [](InstallWorld& t) {
         // A file already at the probe's name inside the link's target keeps its content and
         // stays, and the install still completes.
         fs::path elsewhere = t.dir / "elsewhere" / kBundle;
         write_text(elsewhere / "Contents" / "Info.plist", "old plist");
         write_text(elsewhere / ".qv_writable_probe", "mine");
         fs::create_directory_symlink(elsewhere, t.installed());
         t.offer("2.5.0", release_zip());
       },
       "<ok>", ok_steps("2.5.0"),
       [](InstallWorld& t) {
         EXPECT_EQ(snapshot(t.installed()), kNewBundle);
         EXPECT_EQ(snapshot(t.dir / "elsewhere" / kBundle),
                   (std::map<std::string, std::string>{{".qv_writable_probe", "mine"},
                                                       {"Contents/", ""},
                                                       {"Contents/Info.plist", "old plist"}}));
       }});
  // A link at the probe's name points at a file outside. That file keeps its text and no osascript
  // call is made, so the direct path was still taken.
  cases.push_back({"a link under the probe's name is not written through",
                   [](InstallWorld& t) {
                     t.install_old_bundle();
                     write_text(t.dir / "outside" / "precious", "mine");
                     fs::create_symlink(t.dir / "outside" / "precious",
                                        t.installed() / ".qv_writable_probe");
                     t.offer("2.5.0", release_zip());
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(read_text(t.dir / "outside" / "precious"), "mine");
                     EXPECT_TRUE(t.tools.calls_of("osascript").empty());
                   }});
  // A hard link at either name of the release ZIP shares its bytes with a file elsewhere: the
  // download replaces the name and never writes through it.
  cases.push_back({"hard links at the ZIP's names are not written through",
                   [](InstallWorld& t) {
                     // Both the final name and the .download name are hard links to an outside
                     // file. The file ends with its text and a link count of 1, so both names were
                     // replaced rather than written. The final ZIP holds the release and the
                     // .download name is gone.
                     write_text(t.dir / "outside" / "precious", "mine");
                     fs::create_directories(t.work());
                     for (const char* name : {"Quorvel-2.5.0.zip", "Quorvel-2.5.0.zip.download"}) {
                       fs::create_hard_link(t.dir / "outside" / "precious", t.work() / name);
                     }
                     t.offer("2.5.0", release_zip());
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                     EXPECT_EQ(read_text(t.dir / "outside" / "precious"), "mine");
                     EXPECT_EQ(fs::hard_link_count(t.dir / "outside" / "precious"), 1u);
                     EXPECT_EQ(read_text(t.work() / "Quorvel-2.5.0.zip"), release_zip());
                     EXPECT_FALSE(fs::exists(t.work() / "Quorvel-2.5.0.zip.download"));
                   }});
  // A stalled body ends the run with a download error and leaves nothing in the work folder.
  cases.push_back({"a download that stalls ends at the stall limit",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip());
                     t.backend.on("/files/plugin.zip",
                                  FakeReply::with(200, release_zip(), "application/zip",
                                                  FakeReply::Kind::StallBody));
                   },
                   "local: Download failed: *",
                   {{"install_pro", "running", kDownloading}},
                   [](InstallWorld& t) { EXPECT_TRUE(snapshot(t.work()).empty()); }});
  // The work folder is a link to another folder. The run refuses it, with the path matched by the
  // *, and writes nothing into the linked folder.
  cases.push_back(
      {"a work folder someone else placed is refused",
       [](InstallWorld& t) {
         fs::create_directories(t.dir / "planted");
         fs::create_directory_symlink(t.dir / "planted", t.work());
         t.offer("2.5.0", release_zip());
       },
       "local: The work folder * is not this user's own folder. Remove it and try again.",
       {{"install_pro", "running", kDownloading}},
       [](InstallWorld& t) { EXPECT_TRUE(snapshot(t.dir / "planted").empty()); }});
  // The ditto script walks up from its source argument to the extracted-* folder and records that
  // folder's mode with stat. The expected 700 means only the owner can read the tree the
  // administrator copies from.
  cases.push_back({"the administrator copy reads from a private folder of its own",
                   [](InstallWorld& t) {
                     t.offer("2.5.0", release_zip());
                     // Records the mode of the unpack folder the bundle is copied from.
                     t.tools.set_script(
                         "ditto",
                         "d=\"$1\"; while :; do case \"${d##*/}\" in extracted-*) break;; esac; "
                         "d=$(dirname \"$d\"); done\nstat -c %a \"$d\" > '" +
                             (t.dir / "source-mode").string() +
                             "'\nmkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"\n");
                   },
                   "<ok>", ok_steps("2.5.0"),
                   [](InstallWorld& t) {
                     EXPECT_EQ(read_text(t.dir / "source-mode"), "700\n");
                     EXPECT_EQ(snapshot(t.installed()), kNewBundle);
                   }});
  // Hostile archives: an entry that is absolute or leads out is skipped and the rest installs;
  // whatever they hold, nothing lands outside the unpack folder.
  auto hostile = [](std::vector<ZipEntry> entries) {
    // Each archive puts a valid bundle under b/ first, then the given entries, and creates the
    // outside folder that none of them may reach.
    return [entries](InstallWorld& t) {
      std::vector<ZipEntry> all = {{std::string("b/") + kBundle + "/Contents/Info.plist", "x"}};
      all.insert(all.end(), entries.begin(), entries.end());
      t.offer("2.5.0", make_zip(all));
      fs::create_directories(t.dir / "outside");
    };
  };
  // No evil name may exist in the work folder, the temporary folder or the test folder, and no
  // unpack folder may be left in the work folder.
  auto nothing_outside = [](InstallWorld& t) {
    EXPECT_TRUE(snapshot(t.dir / "outside").empty());
    EXPECT_FALSE(fs::exists(t.work() / "evil"));
    EXPECT_FALSE(fs::exists(t.services.paths.temp / "evil"));
    EXPECT_FALSE(fs::exists(t.dir / "evil"));
    for (const auto& entry : fs::directory_iterator(t.work())) {
      EXPECT_FALSE(fs::is_directory(entry.path())) << entry.path();
    }
  };
  // The bundle holds only the one valid plist, so every suspect entry was skipped rather than
  // written somewhere inside.
  auto installed_without_the_hostile_entries = [nothing_outside](InstallWorld& t) {
    nothing_outside(t);
    EXPECT_EQ(snapshot(t.installed()), (std::map<std::string, std::string>{
                                           {"Contents/", ""}, {"Contents/Info.plist", "x"}}));
  };
  // Entries that leave the unpack folder through .., even from inside the bundle's own path, are
  // dropped, and the install succeeds.
  cases.push_back({"ZIP entries climbing out with .. are skipped",
                   hostile({{"../evil", "x"},
                            {"../../evil", "x"},
                            {"b/../../evil", "x"},
                            {std::string("b/") + kBundle + "/../../../evil", "x"}}),
                   "<ok>", ok_steps("2.5.0"), installed_without_the_hostile_entries});
  // The absolute entry is skipped, and nothing appears at its path either.
  cases.push_back({"an absolute ZIP entry is skipped",
                   hostile({{"/tmp/quorvel-test-evil/evil", "x"}}), "<ok>", ok_steps("2.5.0"),
                   [installed_without_the_hostile_entries](InstallWorld& t) {
                     installed_without_the_hostile_entries(t);
                     EXPECT_FALSE(fs::exists("/tmp/quorvel-test-evil"));
                   }});
  // A link entry becomes a plain file, so the file meant to go through it finds no folder there:
  // the system's own text, not a guess at the cause.
  const std::vector<Step> unpack_steps = {{"install_pro", "running", kDownloading}};
  // b/l is a link entry to the outside folder. Written as a plain file, it makes b/l/evil fail
  // with the system's Not a directory text during unpack, so only the downloading step is sent.
  cases.push_back({"a ZIP link entry then a file through it",
                   [hostile](InstallWorld& t) {
                     hostile({{"b/l", (t.dir / "outside").string(), true}, {"b/l/evil", "x"}})(t);
                   },
                   "local: Not a directory", unpack_steps, nothing_outside});
  // Contents stored as a file and then used as a folder fails the same way. The old bundle stays
  // and nothing is recorded.
  cases.push_back(
      {"a file where a folder is expected fails with the system's text",
       [](InstallWorld& t) {
         t.install_old_bundle();
         t.offer("2.5.0", make_zip({{std::string("b/") + kBundle + "/Contents", "a file"},
                                    {std::string("b/") + kBundle + "/Contents/Info.plist", "x"}}));
       },
       "local: Not a directory", unpack_steps,
       [](InstallWorld& t) {
         EXPECT_EQ(read_text(t.installed() / "Contents" / "Info.plist"), "old plist");
         EXPECT_EQ(t.recorded, std::nullopt);
       }});
  // A release that unpacks to more than the cap: nothing is installed or recorded, and the
  // half-unpacked folder goes.
  auto nothing_installed = [old_bundle_intact](InstallWorld& t) {
    // Refusals during unpack leave the old bundle intact and call neither ditto nor osascript; no
    // unpack folder is left.
    old_bundle_intact(t);
    EXPECT_TRUE(t.tools.calls_of("ditto").empty());
    EXPECT_TRUE(t.tools.calls_of("osascript").empty());
    for (const auto& entry : fs::directory_iterator(t.work())) {
      EXPECT_FALSE(fs::is_directory(entry.path())) << entry.path();
    }
  };
  const std::string contents = std::string("b/") + kBundle + "/Contents/";
  // With a 4096-byte cap, the stated sizes 2048 + 2049 = 4097 exceed it by one byte, so the
  // release is refused.
  cases.push_back(
      {"a release whose entries state more than the unpack cap",
       [contents](InstallWorld& t) {
         t.install_old_bundle();
         t.unpack_cap = ZipUnpackCap{4096};
         t.offer("2.5.0", make_zip({{contents + "Info.plist", std::string(2048, 'p')},
                                    {contents + "MacOS/QuorvelPro.ofx", std::string(2049, 'b')}}));
       },
       "local: Could not unpack the plugin: the download would unpack to more than "
       "4096 bytes",
       unpack_steps, nothing_installed});
  // The entry states 100 bytes but inflates to 64 KiB, and the archive is reported as damaged.
  cases.push_back({"a release entry that inflates past its stated size",
                   [contents](InstallWorld& t) {
                     t.install_old_bundle();
                     t.unpack_cap = ZipUnpackCap{4096};
                     t.offer("2.5.0", make_zip({{contents + "Info.plist", "new plist"},
                                                {contents + "MacOS/QuorvelPro.ofx",
                                                 std::string(64 * 1024, '0'), false, 100}}));
                   },
                   "local: Could not unpack the plugin: the download is damaged (a file in it "
                   "holds more than its stated size)",
                   unpack_steps, nothing_installed});
  // Under the plug-in's own cap: a folder states 0 bytes, yet each one is an inode and a block;
  // and each file entry makes the folders above it, so a thousand deep ones make a hundred
  // thousand.
  const std::pair<const char*, const std::string& (*)()> too_many_folders[] = {
      {"a release with more folders than a bundle ever has", release_padded_with_folders},
      {"a release whose few files make more folders than a bundle ever has",
       release_with_deep_files},
  };
  // Both archives fail the plug-in's default cap with the same count message: one through folder
  // entries, one through the folders that deep files make.
  for (const auto& [name, release] : too_many_folders) {
    cases.push_back({name,
                     [release](InstallWorld& t) {
                       t.install_old_bundle();
                       t.offer("2.5.0", release());
                     },
                     "local: Could not unpack the plugin: the download holds more than 100000 "
                     "files and folders",
                     unpack_steps, nothing_installed});
  }
  return cases;
}

// Each case maps an entry name to the relative path it unpacks to, or to nullopt. Dot and empty
// parts are dropped and an inner .. is resolved, so "a/../b" becomes "b". A name that is absolute,
// climbs out, or resolves to the unpack folder itself ("", ".", "a/..") is refused.
TEST(EnclosedEntryPath, KeepsOnlyNamesThatStayInside) {
  struct Case {
    const char* name;
    std::optional<fs::path> path;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", fs::path("a/b.txt")},
      {"./a//b/", fs::path("a/b")},
      {"a/../b", fs::path("b")},
      {"a\\..\\b", fs::path("a\\..\\b")},  // a backslash is part of a name here
      {"/etc/passwd", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/b/../../../c", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enclosed_entry_path(c.name), c.path) << c.name;
}

// The archive's bytes with each listed entry's stored Unix mode set, as a zip tool on macOS
// writes it into the external attributes.
std::string zip_with_modes(const std::vector<ZipEntry>& entries,
                           const std::map<std::string, unsigned>& modes) {
  // zip_open works on a path, so the archive is written to a temporary file and read back after
  // zip_close has saved the changes.
  TempDir dir;
  fs::path path = dir / "modes.zip";
  write_text(path, make_zip(entries));
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, mode] : modes) {
    // ZIP_FL_ENC_RAW compares the stored name bytes as they are, matching the names make_zip
    // wrote.
    zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("no entry " + name);
    // For the Unix host system the mode sits in the upper 16 bits of the external attributes;
    // 0100777 << 16 marks a regular file with all permission bits.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_text(path);
}

// lstat reports a link's own mode rather than its target's. The mask keeps the setuid, setgid and
// sticky bits, so a setuid that was applied would show.
unsigned permissions_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// With umask 022, each entry here unpacks as 0644 for a file or 0755 for a folder, whatever mode
// the archive stores: 0777 and 0700 folders, 0600 and 0777 files, and the setuid 04755 alike. The
// link entry becomes a plain file holding its target text.
TEST(UnpackPluginZip, StoredPermissionsAreNotApplied) {
  TempDir dir;
  ::umask(022);
  fs::path zip = dir / "release.zip";
  write_text(zip, zip_with_modes({{"open/", ""},
                                  {"open/everyone.sh", "a"},
                                  {"secret/", ""},
                                  {"secret/mine.txt", "b"},
                                  {"setuid", "c"},
                                  {"link", "/etc/passwd", true}},
                                 {{"open/", 040777},
                                  {"open/everyone.sh", 0100777},
                                  {"secret/", 040700},
                                  {"secret/mine.txt", 0100600},
                                  {"setuid", 0104755}}));
  fs::path into = dir / "into";
  fs::create_directories(into);
  auto error = unpack_plugin_zip(zip, into);
  ASSERT_FALSE(error) << install_error_message(*error);
  struct Expected {
    const char* path;
    unsigned mode;
  };
  for (const Expected& e : std::vector<Expected>{{"open", 0755},
                                                 {"open/everyone.sh", 0644},
                                                 {"secret", 0755},
                                                 {"secret/mine.txt", 0644},
                                                 {"setuid", 0644},
                                                 {"link", 0644}}) {
    EXPECT_EQ(permissions_of(into / e.path), e.mode) << e.path;
  }
  EXPECT_FALSE(fs::is_symlink(into / "link"));
  EXPECT_EQ(read_text(into / "link"), "/etc/passwd");
}

// Not a ZIP is an Unpack failure carrying the archive library's text. A file where a folder is
// needed, or the reverse, is an Other failure with the system's text. A missing archive's message
// has no unpack prefix, only the system's text.
TEST(UnpackPluginZip, FailuresByKind) {
  using Kind = InstallError::Kind;
  struct Case {
    const char* name;
    std::function<std::string()> archive;  // the ZIP file's bytes
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not a ZIP", [] { return std::string("<html>not a zip</html>"); }, Kind::Unpack,
       "Not a zip archive"},
      {"a file where a folder is expected",
       [] {
         return make_zip({{"a", "file"}, {"a/b.txt", "x"}});
       },
       Kind::Other, "Not a directory"},
      {"a folder where a file is expected",
       [] {
         return make_zip({{"a/", ""}, {"a", "file"}});
       },
       Kind::Other, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "release.zip", c.archive());
    fs::create_directories(dir / "into");
    auto error = unpack_plugin_zip(dir / "release.zip", dir / "into");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->text, c.text);
  }
  // A missing archive cannot be opened: the system's text.
  TempDir dir;
  auto missing = unpack_plugin_zip(dir / "missing.zip", dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(install_error_message(*missing), "No such file or directory");
}

// The cap on what a release unpacks to: the entries' stated sizes are added up before anything
// is written, and an entry is read no further than its own stated size.
TEST(UnpackPluginZip, StopsAtTheCapAndAtEachStatedSize) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    uint64_t limit;
    std::string text;  // the Unpack error's text; empty when it unpacks
    // Upper bound on the regular-file bytes found afterwards. It is 0 for the refusals made from
    // stated sizes, since those come before any write.
    uint64_t most_written;
  };
  const std::string half(500, 'h');
  // Traced: 500 + 500 = 1000 fits a 1000 cap, while 500 + 501 does not, nor does a 501-byte entry
  // at ../outside, which is skipped yet still counted. The two 0xfffffff0 sizes sum past 2 GiB
  // without wrapping. The bomb states 100 bytes, so at most 500 + 100 = 600 are written before the
  // damage is found.
  const std::vector<Case> cases = {
      {"stated sizes at the cap", {{"a/one", half}, {"a/two", half}}, 1000, "", 1000},
      {"stated sizes one byte past the cap",
       {{"a/one", half}, {"a/two", half + "!"}},
       1000,
       "the download would unpack to more than 1000 bytes",
       0},
      {"stated sizes past the cap in a skipped entry",
       {{"a/one", half}, {"../outside", half + "!"}},
       1000,
       "the download would unpack to more than 1000 bytes",
       0},
      {"two entries stating 4 GiB each",
       {{"a/one", half, false, 0xfffffff0u}, {"a/two", half, false, 0xfffffff0u}},
       kPluginUnpackLimit,
       "the download would unpack to more than 2 GiB",
       0},
      {"an entry inflating past its stated size",
       {{"a/one", half}, {"a/bomb", std::string(4 << 20, '0'), false, 100}},
       kPluginUnpackLimit,
       "the download is damaged (a file in it holds more than its stated size)",
       600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "release.zip", make_zip(c.entries));
    fs::path into = dir / "into";
    fs::create_directories(into);
    auto error = unpack_plugin_zip(dir / "release.zip", into, ZipUnpackCap{c.limit});
    if (c.text.empty()) {
      EXPECT_FALSE(error) << install_error_message(*error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, InstallError::Kind::Unpack);
      EXPECT_EQ(install_error_message(*error), "Could not unpack the plugin: " + c.text);
    }
    // Sums every regular file under the unpack folder, whether or not the call failed.
    uint64_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
      if (entry.is_regular_file()) written += entry.file_size();
    }
    EXPECT_LE(written, c.most_written);
  }
}

// The plug-in's own cap, judged from the archive's directory before anything is written: at most
// 100,000 entries, and each counts at least one block against the 2 GiB.
TEST(UnpackPluginZip, TheDefaultCapCountsEntriesNotOnlyBytes) {
  struct Case {
    const char* name;
    std::function<std::vector<ZipEntry>()> entries;
    std::string text;
  };
  // Builds a plist entry plus kPluginEntryLimit entries of one kind, folders for "/" or empty
  // files for ".txt", so the entries alone are one over the limit.
  auto padded = [](const std::string& kind) {
    return [kind] {
      std::vector<ZipEntry> entries = {{"a/Info.plist", "x"}};
      for (uint64_t n = 0; n < kPluginEntryLimit; ++n) {
        entries.push_back({"pad/" + std::to_string(n) + kind, ""});
      }
      return entries;
    };
  };
  const std::vector<Case> cases = {
      {"folders past the entry cap", padded("/"),
       "the download holds more than 100000 files and folders"},
      {"empty files past the entry cap", padded(".txt"),
       "the download holds more than 100000 files and folders"},
      // Without the floor the stated bytes would be just within the cap.
      {"a file stating the cap but for two blocks, beside three empty files",
       [] {
         // Traced: the big entry states the limit minus two blocks, and the three empty entries
         // count a whole block each. The total is at least the limit plus one block, though their
         // stated bytes alone would fit.
         return std::vector<ZipEntry>{
             {"a/big", "x", false,
              static_cast<uint32_t>(kPluginUnpackLimit - 2 * kFileSystemBlock)},
             {"a/one", ""},
             {"a/two", ""},
             {"a/three/", ""}};
       },
       "the download would unpack to more than 2 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "release.zip", make_zip(c.entries()));
    fs::path into = dir / "into";
    fs::create_directories(into);
    auto error = unpack_plugin_zip(dir / "release.zip", into);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, InstallError::Kind::Unpack);
    EXPECT_EQ(install_error_message(*error), "Could not unpack the plugin: " + c.text);
    // The archive's directory is judged before writing, so the unpack folder stays empty on each
    // refusal.
    EXPECT_TRUE(fs::is_empty(into));
  }
}

// The cap counts the folders that entries make as well as the entries, each folder once, and
// refuses before anything is written.
TEST(UnpackPluginZip, CountsTheFoldersThatEntriesMake) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    ZipUnpackCap cap;
    std::string text;  // the Unpack error's text; empty when it unpacks
  };
  // Ten files in b/Contents make the folders b and b/Contents once each: 12 files and folders in
  // all.
  std::vector<ZipEntry> shared;
  for (int n = 0; n < 10; ++n) shared.push_back({"b/Contents/f" + std::to_string(n), "x"});
  std::vector<ZipEntry> padding;
  for (int n = 0; n < 30; ++n) padding.push_back({"pad/" + std::to_string(n) + "/", ""});
  // Traced with "d0/d1/.../d29/x": 30 folders plus the file make 31, refused at 30 and allowed at
  // 31. With kFileSystemBlock as the third field, each counts a 4096-byte block, and 31 blocks are
  // 126976 bytes, one past 31 * 4096 - 1 = 126975. The 30 padding folders with pad itself make 31;
  // shared needs 12 and fails at 11.
  const std::vector<Case> cases = {
      {"a file deep in thirty folders",
       deep_files("d", 30, 1),
       {UINT64_MAX, 30, 0},
       "the download holds more than 30 files and folders"},
      {"the same file with room for its folders", deep_files("d", 30, 1), {UINT64_MAX, 31, 0}, ""},
      {"each folder a file makes takes a block",
       deep_files("d", 30, 1),
       {31 * kFileSystemBlock - 1, 100, kFileSystemBlock},
       "the download would unpack to more than 126975 bytes"},
      {"many empty folder entries",
       padding,
       {UINT64_MAX, 30, 0},
       "the download holds more than 30 files and folders"},
      {"files that share their folders count each folder once",
       shared,
       {UINT64_MAX, 12, kFileSystemBlock},
       ""},
      {"the same files with one folder less allowed",
       shared,
       {UINT64_MAX, 11, kFileSystemBlock},
       "the download holds more than 11 files and folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "release.zip", make_zip(c.entries));
    fs::path into = dir / "into";
    fs::create_directories(into);
    auto error = unpack_plugin_zip(dir / "release.zip", into, c.cap);
    if (c.text.empty()) {
      EXPECT_FALSE(error) << install_error_message(*error);
      EXPECT_FALSE(fs::is_empty(into));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, InstallError::Kind::Unpack);
      EXPECT_EQ(install_error_message(*error), "Could not unpack the plugin: " + c.text);
      EXPECT_TRUE(fs::is_empty(into));
    }
  }
}

// Folders nested four deep below the root are searched; a fifth level is not. A file with a
// bundle's name does not count. Within one folder a direct child bundle wins over one further
// down, but the order of top-level folders follows the listing, so either of two answers is
// accepted.
TEST(FindOfxBundle, SearchesFourLevelsFoldersBeforeTheirContent) {
  TempDir dir;
  fs::path root = dir / "unpacked";
  fs::create_directories(root / "a" / "b" / "c" / "d" / "QuorvelDeep.ofx.bundle");
  EXPECT_EQ(find_ofx_bundle(root), root / "a" / "b" / "c" / "d" / "QuorvelDeep.ofx.bundle");
  fs::create_directories(root / "x" / "a" / "b" / "c" / "d" / "e" / "QuorvelTooDeep.ofx.bundle");
  fs::remove_all(root / "a");
  EXPECT_EQ(find_ofx_bundle(root), std::nullopt);
  // A file so named is no bundle; a bundle directly in a folder wins over one further down.
  write_text(root / "y" / "QuorvelFile.ofx.bundle", "");
  fs::create_directories(root / "y" / "sub" / "QuorvelLower.ofx.bundle");
  fs::create_directories(root / "z" / "QuorvelUpper.ofx.bundle");
  fs::create_directories(root / "z" / "sub" / "QuorvelLowest.ofx.bundle");
  auto found = find_ofx_bundle(root);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == root / "z" / "QuorvelUpper.ofx.bundle" ||
              *found == root / "y" / "sub" / "QuorvelLower.ofx.bundle")
      << *found;
  EXPECT_EQ(find_ofx_bundle(root / "z"), root / "z" / "QuorvelUpper.ofx.bundle");
  EXPECT_EQ(find_ofx_bundle(dir / "missing"), std::nullopt);
}

// Only our bundles count: another vendor's is neither answered nor searched inside, wherever it
// stands; the first of them met is told to the caller.
TEST(FindOfxBundle, PassesOverOtherVendorsBundles) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made below the unpack folder
    std::optional<std::string> found;
    std::optional<std::string> other;  // "" for any of several
  };
  // other receives the first other-vendor bundle met; an empty string accepts whichever of several
  // came first. The name test is exact in letter case and suffix: quorvelPro, QUORVEL, XQuorvel,
  // .OFX and .bak all fail it.
  const std::vector<Case> cases = {
      {"only another vendor's", {"r/Acme.ofx.bundle/Contents"}, std::nullopt, "r/Acme.ofx.bundle"},
      {"ours below another vendor's at the top",
       {"Acme.ofx.bundle", "a/b/QuorvelPro.ofx.bundle"},
       "a/b/QuorvelPro.ofx.bundle",
       "Acme.ofx.bundle"},
      {"ours inside another vendor's is not looked for",
       {"Acme.ofx.bundle/Contents/QuorvelPro.ofx.bundle"},
       std::nullopt,
       "Acme.ofx.bundle"},
      {"names that fail the test by letter case or a suffix",
       {"quorvelPro.ofx.bundle", "QuorvelPro.ofx.bundle.bak/x", "QUORVEL.ofx.bundle",
        "XQuorvel.ofx.bundle", "Quorvel.OFX.bundle"},
       std::nullopt,
       ""},
      {"the plain plug-in's name passes",
       {"x/Quorvel.ofx.bundle"},
       "x/Quorvel.ofx.bundle",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path root = dir / "unpacked";
    for (const auto& folder : c.folders) fs::create_directories(root / folder);
    std::optional<fs::path> other;
    // The out parameter only adds information: the answer given with it must equal the answer
    // given without it.
    auto found = find_ofx_bundle(root, 0, &other);
    auto below = [&](const std::optional<std::string>& name) -> std::optional<fs::path> {
      if (!name) return std::nullopt;
      return root / *name;
    };
    EXPECT_EQ(found, below(c.found));
    // Of several others, which one is met first depends on the listing.
    EXPECT_EQ(other.has_value(), c.other.has_value());
    if (c.other && !c.other->empty()) {
      EXPECT_EQ(other, below(c.other));
    }
    EXPECT_EQ(find_ofx_bundle(root), found);
  }
}

// Under Paths::under("/r") the plug-in folder is /r/root/Library/OFX/Plugins. Every path and the
// user name are single-quoted, with each inner quote written as '\''. The script puts back a
// set-aside copy when nothing stands in place, clears old incoming and aside names, copies into
// incoming, moves the bundle aside and renames incoming into place. It then removes the aside copy
// and creates and chowns the application-support folder.
TEST(AdminCopyScript, QuotesEveryPathAndSwapsTheCopyInByRename) {
  Paths paths = Paths::under("/r");
  std::string script = admin_copy_script(paths, "/tmp/QuorvelManager/extracted-1/it's.ofx.bundle",
                                         "/r/root/Library/OFX/Plugins/it's.ofx.bundle", "o'neil");
  const std::string plugins = "'/r/root/Library/OFX/Plugins";
  const std::string place = plugins + "/it'\\''s.ofx.bundle'";
  const std::string aside = plugins + "/.it'\\''s.ofx.bundle.old'";
  const std::string incoming = plugins + "/.it'\\''s.ofx.bundle.incoming'";
  // A name stands if it exists or is a link, so a dangling link still counts and gets moved or
  // removed rather than overlooked.
  auto stands = [](const std::string& at) {
    return "{ test -e " + at + " || test -h " + at + "; }";
  };
  EXPECT_EQ(script, "mkdir -p " + plugins + "' && " +
                        // a copy that a cut run set aside goes back where nothing stands
                        "{ " + stands(place) + " || ! " + stands(aside) + " || mv " + aside + " " +
                        place + "; } && " + "rm -rf " + incoming + " " + aside + " && " +
                        "ditto '/tmp/QuorvelManager/extracted-1/it'\\''s.ofx.bundle' " + incoming +
                        " && " + "{ ! " + stands(place) + " || mv " + place + " " + aside +
                        "; } && " + "mv " + incoming + " " + place + " && " + "rm -rf " + aside +
                        " && " +
                        "mkdir -p '/r/root/Library/Application Support/Quorvel' && "
                        "chown 'o'\\''neil' '/r/root/Library/Application Support/Quorvel'");
}

// Each kind gets its own prefix. The checksum message prints got before expected, so "ab" and "AB"
// read "sha256 ab != AB"; Other shows the text alone.
TEST(InstallErrorMessage, EachKind) {
  using Kind = InstallError::Kind;
  auto message = [](Kind kind, std::string text) {
    InstallError error;
    error.kind = kind;
    error.text = std::move(text);
    error.expected = "AB";
    error.got = "ab";
    return install_error_message(error);
  };
  EXPECT_EQ(message(Kind::ResolveOpen, ""),
            "DaVinci Resolve is open. Please quit Resolve fully, then try again.");
  EXPECT_EQ(message(Kind::Download, "t"), "Download failed: t");
  EXPECT_EQ(message(Kind::ChecksumMismatch, ""),
            "Downloaded file failed verification (sha256 ab != AB).");
  EXPECT_EQ(message(Kind::Unpack, "t"), "Could not unpack the plugin: t");
  EXPECT_EQ(message(Kind::Admin, "t"), "Install (admin) step failed: t");
  EXPECT_EQ(message(Kind::Other, "t"), "t");
}

// Whatever stands at either name of the release ZIP in the work folder, a leftover of the program
// or anything else, is removed as itself (a link as a link, never what it leads to) and the
// install goes on.
struct PlantedCase {
  std::string name;
  std::string at;  // the name in the work folder
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

// Five kinds of object at each of the ZIP's two names make ten cases, indexed by the test's
// parameter.
std::vector<PlantedCase> planted_cases() {
  using Plant = std::function<void(const fs::path&, const fs::path&)>;
  const std::vector<std::pair<std::string, Plant>> kinds = {
      {"a folder with content",
       [](const fs::path& at, const fs::path&) {
         write_text(at / "inner" / "file.txt", "left here");
         fs::create_directories(at / "empty");
       }},
      {"a link to a folder outside",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directory_symlink(outside / "folder", at);
       }},
      {"a link to a file outside",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside / "file.txt", at);
       }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"a hard link to a file outside",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_hard_link(outside / "file.txt", at);
       }},
  };
  std::vector<PlantedCase> cases;
  for (const char* at : {"Quorvel-2.6.0.zip.download", "Quorvel-2.6.0.zip"}) {
    for (const auto& [kind, plant] : kinds) cases.push_back({kind + " at " + at, at, plant});
  }
  return cases;
}

class PlantedAtTheZipsNames : public ::testing::TestWithParam<size_t> {};

// Whatever was planted, the install completes, the final ZIP holds the release bytes and the
// .download name is gone even as a link. The unchanged outside tree and its link count of 1 show
// that nothing planted was followed.
TEST_P(PlantedAtTheZipsNames, IsClearedAsItselfAndTheInstallGoesOn) {
  const PlantedCase c = planted_cases()[GetParam()];
  InstallWorld world;
  fs::path outside = world.dir / "outside";
  write_text(outside / "file.txt", "precious");
  write_text(outside / "folder" / "kept.txt", "kept");
  auto before = snapshot(outside);
  fs::create_directories(world.work());
  c.plant(world.work() / c.at, outside);
  world.install_old_bundle();
  world.offer("2.6.0", release_zip());

  auto result = world.run();
  EXPECT_EQ(world.error_of(result), "<ok>");
  EXPECT_EQ(snapshot(world.installed()), kNewBundle);
  EXPECT_EQ(world.recorded, "2.6.0");
  EXPECT_EQ(read_text(world.work() / "Quorvel-2.6.0.zip"), release_zip());
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.work() / "Quorvel-2.6.0.zip.download")));
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(fs::hard_link_count(outside / "file.txt"), 1u);
}

QUORVEL_CASE_TABLE(PlantedAtTheZipsNames, planted_cases);

// Waits until something stands at `path`, for at most `limit`.
void wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms and returns quietly at the deadline; callers find out by checking the file or
  // the child's status afterwards.
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

// Pauses the install at `point`: tells `ready` (its pid) and waits for `go`, or for good when
// there is none.
std::function<void(std::string_view)> pause_at(std::string point, fs::path ready,
                                               std::optional<fs::path> go = std::nullopt) {
  // Every other point passes through. Without go the handler pauses until the process is killed;
  // pause returns after any handled signal, hence the loop.
  return [=](std::string_view reached) {
    if (reached != point) return;
    testing::publish_text(ready, std::to_string(::getpid()));
    if (go) {
      wait_for_file(*go);
      return;
    }
    for (;;) ::pause();
  };
}

// A run killed midway leaves its work folders: the unpack folder in the work folder, and the
// swap's folders beside the installed bundle. The next install, or start-up's sweep, takes them,
// and nothing else: a lookalike without the mark stays, a link at a marked name stays and what it
// points to stays whole. Killed between the swap's two renames, the old bundle is put back.
struct KilledCase {
  std::string name;
  // Sets up where the run stops; the run writes its pid (or its stalled tool's) to `ready` there.
  std::function<void(InstallWorld&, const fs::path& ready)> stop;
  std::vector<std::string> work_left;     // name prefixes of folders left in the work folder
  std::vector<std::string> plugins_left;  // and beside the installed bundle
  // True when the kill comes after the bundle was moved aside, so nothing stands at its place.
  bool bundle_moved_aside = false;
  bool then_install = true;     // else only the sweep of start-up runs
  bool bundle_is_link = false;  // the installed bundle a link to a folder elsewhere
};

// Four stopping points, each followed once by a fresh install and once by the start-up sweep
// alone, make eight cases. A kill in ditto leaves the incoming folder, one between the renames
// leaves incoming and the old copy, and one at the prompt leaves nothing beside the bundle. Every
// case leaves an unpack folder.
std::vector<KilledCase> killed_cases() {
  const std::string incoming = "." + std::string(kBundle) + ".incoming-";
  const std::string old = "." + std::string(kBundle) + ".old-";
  auto in_ditto = [](InstallWorld& t, const fs::path& ready) {
    testing::stall_first_call(t.tools, "ditto", ready);
  };
  auto in_prompt = [](InstallWorld& t, const fs::path& ready) {
    t.make_bundle_unwritable();
    testing::stall_first_call(t.tools, "osascript", ready);
  };
  auto moved_aside = [](InstallWorld& t, const fs::path& ready) {
    t.reached = pause_at("moved_aside", ready);
  };
  std::vector<KilledCase> cases;
  for (bool then_install : {true, false}) {
    std::string next = then_install ? ", then the next install" : ", then start-up";
    cases.push_back({"killed in the direct copy" + next,
                     in_ditto,
                     {"extracted-"},
                     {incoming},
                     false,
                     then_install});
    cases.push_back({"killed between the swap's renames" + next,
                     moved_aside,
                     {"extracted-"},
                     {incoming, old},
                     true,
                     then_install});
    cases.push_back({"killed at the administrator prompt" + next,
                     in_prompt,
                     {"extracted-"},
                     {},
                     false,
                     then_install});
    // The link moves aside as itself: only the incoming folder is a folder.
    cases.push_back({"killed between the swap's renames, the bundle a link" + next,
                     moved_aside,
                     {"extracted-"},
                     {incoming},
                     true,
                     then_install,
                     true});
  }
  return cases;
}

// The names in `dir` that start with `prefix` and are folders (not links), with a mark beside.
std::vector<std::string> marked_folders_in(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // Only real folders with a .lock beside them count, so the unmarked folder and the marked link
    // planted by the test are not counted.
    if (name.rfind(prefix, 0) == 0 && entry.is_directory() && !entry.is_symlink() &&
        fs::is_regular_file(dir / (name + ".lock"))) {
      names.push_back(name);
    }
  }
  return names;
}

class KilledInstall : public ::testing::TestWithParam<size_t> {};

// Each case kills a forked run at its stop and checks that what it left is marked. It then runs
// either a fresh install or remove_plugin_leftovers alone and checks that only the run's own
// leftovers went.
TEST_P(KilledInstall, LeavesNothingAfterTheNextRunButLookalikes) {
  const KilledCase c = killed_cases()[GetParam()];
  InstallWorld world;
  fs::path elsewhere = world.dir / "elsewhere" / kBundle;
  if (c.bundle_is_link) {
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, world.installed());
  }
  world.install_old_bundle();
  auto old_bundle = snapshot(world.installed());
  world.offer("2.6.0", release_zip());
  fs::path outside = world.dir / "outside";
  write_text(outside / "folder" / "kept.txt", "kept");
  auto outside_before = snapshot(outside);

  // Lookalikes: folders of the sweep's names without a mark, and links at marked names.
  fs::create_directories(world.work());
  const std::string incoming = "." + std::string(kBundle) + ".incoming-";
  const std::string old = "." + std::string(kBundle) + ".old-";
  // Lookalikes: an extracted- folder and an incoming- folder without a lock, and an extracted-
  // link and an old- link to an outside folder, each with a lock beside it.
  write_text(world.work() / "extracted-NoMark" / "user.txt", "mine");
  fs::create_directory_symlink(outside / "folder", world.work() / "extracted-Linked");
  write_text(world.work() / "extracted-Linked.lock", "");
  write_text(world.plugins() / (incoming + "NoMark") / "user.txt", "mine");
  fs::create_directory_symlink(outside / "folder", world.plugins() / (old + "Linked"));
  write_text(world.plugins() / (old + "Linked.lock"), "");

  fs::path ready = world.dir / "ready";
  c.stop(world, ready);
  // The run happens in a forked child so that SIGKILL can end it, leaving its files exactly as
  // they were at the stop.
  pid_t child = testing::fork_child([&] { return world.run() ? 0 : 1; });
  ASSERT_GT(child, 0);
  wait_for_file(ready);
  ::kill(child, SIGKILL);
  // When ready holds another pid, a stalled tool wrote it, and killing that tool's process group
  // ends what the dead child left running.
  if (fs::exists(ready)) {  // a stalled tool goes with its process group
    pid_t stalled = static_cast<pid_t>(std::stoi(read_text(ready)));
    if (stalled != child) ::kill(-::getpgid(stalled), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any status other than killed means the run finished before its stop, and the leftover checks
  // would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it reached its stop";

  // What the kill left, marked.
  for (const auto& prefix : c.work_left) {
    EXPECT_EQ(marked_folders_in(world.work(), prefix).size(), 1u) << prefix;
  }
  for (const auto& prefix : c.plugins_left) {
    EXPECT_EQ(marked_folders_in(world.plugins(), prefix).size(), 1u) << prefix;
  }
  EXPECT_EQ(fs::exists(world.installed()), !c.bundle_moved_aside);
  if (c.bundle_is_link) {
    // Counts marked links under an old- name other than the planted one. There must be exactly
    // one: the installed link, moved aside as itself.
    size_t links = 0;
    for (const auto& entry : fs::directory_iterator(world.plugins())) {
      std::string name = entry.path().filename();
      links += name.rfind(old, 0) == 0 && name != old + "Linked" && entry.is_symlink() &&
               fs::is_regular_file(world.plugins() / (name + ".lock"));
    }
    EXPECT_EQ(links, 1u) << "the link, marked, under its old- name";
  }

  // The hook is cleared and the bundle made writable again, so the next run goes through the
  // direct path without stopping.
  world.reached = {};
  world.bundle_writable = true;
  if (c.then_install) {
    EXPECT_EQ(world.error_of(world.run()), "<ok>");
    EXPECT_FALSE(fs::is_symlink(world.installed()));
    EXPECT_EQ(snapshot(world.installed()), kNewBundle);
  } else {
    // The sweep alone puts the old bundle back where it had been moved aside, as a link when it
    // was one.
    remove_plugin_leftovers(world.services.paths);
    EXPECT_EQ(snapshot(world.installed()), old_bundle);
    // A link comes back as the link, not as a copy of what it leads to.
    EXPECT_EQ(fs::is_symlink(world.installed()), c.bundle_is_link);
  }
  if (c.bundle_is_link) {
    EXPECT_EQ(snapshot(elsewhere), old_bundle);
  }
  // The release ZIP stays in the work folder, whatever the outcome.
  EXPECT_EQ(
      names_in(world.work()),
      (std::vector<std::string>{"Quorvel-2.6.0.zip", "extracted-Linked", "extracted-NoMark"}));
  // The expected names hold no .lock file: the marks go, including those beside the planted links,
  // while the links and the unmarked folders stay.
  EXPECT_EQ(names_in(world.plugins()),
            (std::vector<std::string>{incoming + "NoMark", old + "Linked", kBundle}));
  EXPECT_EQ(read_text(world.work() / "extracted-NoMark" / "user.txt"), "mine");
  EXPECT_EQ(read_text(world.plugins() / (incoming + "NoMark") / "user.txt"), "mine");
  EXPECT_EQ(snapshot(outside), outside_before);
}

QUORVEL_CASE_TABLE(KilledInstall, killed_cases);

// A linked bundle that a killed swap left under its old- name goes back as the link, when its mark
// notes where it leads (as the swap writes it) and nothing stands in its place; once something
// does, the link goes as itself. A link whose mark notes anything else, and anything beside
// another vendor's bundle, stays as it is.
TEST(RemovePluginLeftovers, PutsBackOnlyTheSwapsOwnLink) {
  struct Case {
    const char* name;
    std::string at;  // the name beside the bundles
    std::function<std::string(const fs::path& target)> note;
    bool bundle_there;
    std::vector<std::string> left;  // the plug-in folder afterwards
    bool put_back;
  };
  // A link of ours is put back only when its mark names its own target and nothing stands in
  // place; with the bundle there, the link is removed instead. A mark naming nothing or another
  // target leaves the link and loses the mark. Beside another vendor's name, both stay.
  const std::string old = "." + std::string(kBundle) + ".old-Abc123";
  auto noted = [](const fs::path& target) { return target.string(); };
  auto nothing = [](const fs::path&) { return std::string(); };
  auto elsewhere = [](const fs::path& target) { return target.string() + "-other"; };
  const std::vector<Case> cases = {
      {"ours, the place empty", old, noted, false, {kBundle}, true},
      {"ours, the place taken", old, noted, true, {kBundle}, false},
      {"a mark that notes nothing", old, nothing, false, {old}, false},
      {"a mark that notes another target", old, elsewhere, false, {old}, false},
      {"beside another vendor's bundle",
       ".Acme.ofx.bundle.old-Abc123",
       noted,
       false,
       {".Acme.ofx.bundle.old-Abc123", ".Acme.ofx.bundle.old-Abc123.lock"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld world;
    fs::path target = world.dir / "build" / kBundle;
    write_text(target / "Contents" / "Info.plist", "mine");
    fs::create_directory_symlink(target, world.plugins() / c.at);
    // The mark's content comes from the case, so the same link is tried with its true target, with
    // nothing, and with a wrong one.
    write_text(world.plugins() / (c.at + ".lock"), c.note(target));
    if (c.bundle_there) write_text(world.installed() / "Contents" / "Info.plist", "current");

    remove_plugin_leftovers(world.services.paths);

    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(world.plugins()), left);
    EXPECT_EQ(fs::is_symlink(world.installed()), c.put_back);
    if (c.put_back) {
      EXPECT_EQ(fs::read_symlink(world.installed()), target);
    }
    if (c.bundle_there) {
      EXPECT_EQ(read_text(world.installed() / "Contents" / "Info.plist"), "current");
    }
    // The link's target keeps its content in every case.
    EXPECT_EQ(read_text(target / "Contents" / "Info.plist"), "mine");
  }
}

// A download killed midway leaves its partial ZIP; the next install, whatever version it brings,
// or start-up's sweep takes it. Lookalikes stay: other names, a link, a folder.
class KilledDownload : public ::testing::TestWithParam<bool> {};

// The release of many pieces lets the pause at "downloading" land mid-transfer. The partial file
// is then larger than zero and smaller than the archive.
TEST_P(KilledDownload, LeavesNoPartialZipAfterTheNextRun) {
  bool then_install = GetParam();
  InstallWorld world;
  world.install_old_bundle();
  world.offer("2.6.0", release_of_many_pieces());
  fs::path outside = world.dir / "outside";
  write_text(outside / "file.txt", "precious");
  fs::create_directories(world.work());
  // Lookalikes: another prefix, a .keep suffix, and a folder and a link at download names of other
  // versions; all must remain.
  write_text(world.work() / "Other-2.6.0.zip.download", "mine");
  write_text(world.work() / "Quorvel-2.6.0.zip.download.keep", "mine");
  write_text(world.work() / "Quorvel-9.9.8.zip.download" / "inner.txt", "mine");
  fs::create_symlink(outside / "file.txt", world.work() / "Quorvel-9.9.9.zip.download");

  fs::path ready = world.dir / "ready";
  world.reached = pause_at("downloading", ready);
  pid_t child = testing::fork_child([&] { return world.run() ? 0 : 1; });
  ASSERT_GT(child, 0);
  wait_for_file(ready);
  ::kill(child, SIGKILL);
  // The expected 128 + SIGKILL is how wait_child reports a child ended by that signal.
  ASSERT_EQ(testing::wait_child(child, 30s), 128 + SIGKILL) << "the run ended before its stop";
  fs::path partial = world.work() / "Quorvel-2.6.0.zip.download";
  ASSERT_TRUE(fs::is_regular_file(partial));
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LT(fs::file_size(partial), release_of_many_pieces().size());

  world.reached = {};
  std::vector<std::string> left = {"Other-2.6.0.zip.download", "Quorvel-2.6.0.zip.download.keep",
                                   "Quorvel-9.9.8.zip.download", "Quorvel-9.9.9.zip.download"};
  if (then_install) {
    world.offer("2.7.0", release_zip());
    EXPECT_EQ(world.error_of(world.run()), "<ok>");
    // Sorted, Quorvel-2.7.0.zip falls after the .keep file and before the 9.9.x names, so it is
    // inserted at index 2.
    left.insert(left.begin() + 2, "Quorvel-2.7.0.zip");
  } else {
    remove_plugin_leftovers(world.services.paths);
  }
  EXPECT_EQ(names_in(world.work()), left);
  EXPECT_EQ(read_text(world.work() / "Quorvel-9.9.8.zip.download" / "inner.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(world.work() / "Quorvel-9.9.9.zip.download"));
  EXPECT_EQ(read_text(outside / "file.txt"), "precious");
}

INSTANTIATE_TEST_SUITE_P(ThenInstallOrStartUp, KilledDownload, ::testing::Bool());

// Two windows on one home: while one installs, the other's install is refused at once, in plain
// words, before it asks for anything or touches a file, and start-up's sweep leaves the live
// install's download alone. The first then ends as it would alone, and the second goes ahead.
TEST(TwoInstallsAtOnce, TheSecondIsRefusedAtOnceAndTouchesNothing) {
  InstallWorld world;
  world.install_old_bundle();
  world.offer("2.6.0", release_of_many_pieces());
  fs::path ready = world.dir / "ready";
  fs::path go = world.dir / "go";
  world.reached = pause_at("downloading", ready, go);
  // The child pauses at "downloading" until go exists, and exits 0 only if its own copy of the
  // world recorded 2.6.0.
  pid_t other = testing::fork_child([&] {
    auto result = world.run();
    return result && world.recorded == "2.6.0" ? 0 : 1;
  });
  ASSERT_GT(other, 0);
  wait_for_file(ready);
  if (!fs::exists(ready)) {
    ::kill(other, SIGKILL);
    FAIL() << "the other install never reached its download";
  }
  // Clearing the hook affects only this process; the child keeps its own copy.
  world.reached = {};
  auto work_before = snapshot(world.work());
  auto plugins_before = snapshot(world.plugins());
  ASSERT_TRUE(work_before.contains("Quorvel-2.6.0.zip.download"));
  size_t asked = world.backend.requests().size();

  // The second run is refused with kPluginInstallBusy before sending a step, making a request or
  // recording. The parent's StepRecorder holds only the parent's steps, since the child's went to
  // its own copy.
  auto refused = world.run();
  EXPECT_EQ(world.error_of(refused), std::string("local: ") + kPluginInstallBusy);
  EXPECT_TRUE(world.steps->steps().empty());
  EXPECT_EQ(world.backend.requests().size(), asked);
  EXPECT_EQ(world.recorded, std::nullopt);
  // The sweep during a live install leaves both folders exactly as they were, the partial download
  // included.
  remove_plugin_leftovers(world.services.paths);
  EXPECT_EQ(snapshot(world.work()), work_before);
  EXPECT_EQ(snapshot(world.plugins()), plugins_before);

  // Creating go releases the child, which must finish with the new bundle in place; a later
  // install then goes ahead as usual.
  write_text(go, "");
  EXPECT_EQ(testing::wait_child(other, 60s), 0)
      << "the other install did not end as it would alone";
  EXPECT_EQ(snapshot(world.installed()), kNewBundle);

  world.offer("2.7.0", release_zip());
  EXPECT_EQ(world.error_of(world.run()), "<ok>");
  EXPECT_EQ(world.recorded, "2.7.0");
}

// Start-up's sweep holds the install lock for the moment it removes a partial ZIP that a killed
// install left; an install that meets it waits for it instead of being refused, and installs.
TEST(InstallMeetingStartUpsSweep, WaitsForItAndInstalls) {
  InstallWorld world;
  world.install_old_bundle();
  world.offer("2.6.0", release_zip());
  fs::path partial = world.work() / "Quorvel-2.5.0.zip.download";
  write_text(partial, "cut off");
  // The sweep is held at its removal of the partial ZIP, the moment it holds the install lock.
  auto sweep_held = testing::pause_at_file_call(testing::FileCall::Removal, partial.filename());
  std::thread start_up([&] { remove_plugin_leftovers(world.services.paths); });
  EXPECT_TRUE(sweep_held->wait_until_held(30s));
  bool waited = false;
  // The run's sleep is replaced so that each pause while waiting for the lock lets the sweep go.
  // waited becomes true once let_go reports releasing a held sweep.
  world.services.sleep = [&](std::chrono::milliseconds pause) {
    waited = sweep_held->let_go() || waited;
    std::this_thread::sleep_for(pause);
  };
  auto result = world.run();
  // Released again in case the install never slept, so the thread can finish and be joined.
  sweep_held->let_go();
  start_up.join();
  EXPECT_TRUE(waited) << "the install never met the sweep";
  EXPECT_EQ(world.error_of(result), "<ok>");
  EXPECT_EQ(snapshot(world.installed()), kNewBundle);
  EXPECT_EQ(world.recorded, "2.6.0");
  EXPECT_FALSE(fs::exists(partial));
}

// Each case in a process of its own, so the slow stand-in tools of one do not hold up the rest.
class PluginInstallFlow : public ::testing::TestWithParam<size_t> {};

TEST_P(PluginInstallFlow, Case) {
  const FlowCase c = flow_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  InstallWorld world;
  c.arrange(world);
  auto result = world.run();
  std::string error = world.error_of(result);
  // One * in the expected error splits it into a prefix and a suffix that the actual text must
  // start and end with.
  size_t star = c.error.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(error, c.error);
  } else {  // "*" stands for any text
    EXPECT_TRUE(starts_with(error, c.error.substr(0, star)) &&
                ends_with(error, c.error.substr(star + 1)))
        << error;
  }
  EXPECT_EQ(world.steps->steps(), c.steps);
  c.check(world);
}

QUORVEL_CASE_TABLE(PluginInstallFlow, flow_cases);

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Stand-ins for "mv", "rm" and "ditto" that count their calls together and, at call `STOP_AT`,
// kill the script that runs them: before the call, midway (one file of each folder named
// removed, or one file copied), or after it. Every other call does the real work.
void install_stopping_tools(const fs::path& bin, const fs::path& counter) {
  // Every tool first bumps the shared counter file, so calls are numbered from 1 across mv, rm and
  // ditto in script order.
  const std::string head = "#!/bin/sh\nn=$(cat '" + counter.string() +
                           "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter.string() +
                           "'\n";
  struct Tool {
    const char* name;
    std::string real;
    std::string midway;
  };
  // Midway, mv does nothing, a rename having no middle; rm deletes one file from each folder
  // argument; ditto copies only Info.plist. "before" has no branch, so at the stop it runs
  // nothing.
  const Tool tools[] = {
      {"mv", "/bin/mv \"$@\"", "true"},
      {"rm", "/bin/rm \"$@\"",
       "for f in \"$@\"; do [ -d \"$f\" ] && /bin/rm -f \"$(find \"$f\" -type f | head -n 1)\"; "
       "done"},
      {"ditto", "mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"",
       "mkdir -p \"$2/Contents\" && cp \"$1/Contents/Info.plist\" \"$2/Contents/\""},
  };
  for (const auto& tool : tools) {
    // At the stop the tool kills its parent shell with -9 and exits 1, so the admin script ends
    // there without reaching any later step.
    write_text(bin / tool.name,
               head + "if [ \"$n\" = \"$STOP_AT\" ]; then\n  case \"$STOP_HOW\" in\n" +
                   "    after) " + tool.real + " ;;\n    midway) " + tool.midway +
                   " ;;\n  esac\n  kill -9 $PPID\n  exit 1\nfi\n" + tool.real + "\n");
    // owner_all makes each script executable.
    fs::permissions(bin / tool.name, fs::perms::owner_all);
  }
}

// The administrator's script killed at each of its moves, copies and removals (before, midway or
// after it): one whole bundle is left, in place or set aside under the script's own name, and the
// next run puts the new one in place with nothing left under the script's names. Run as the
// program runs it: through osascript's "do shell script", here the stand-in that hands it to
// /bin/sh.
TEST(AdminCopyScript, KilledAnywhereLeavesOneWholeBundleAndTheNextRunPutsItRight) {
  const std::map<std::string, std::string> old_bundle = {
      {"Contents/", ""},           {"Contents/Info.plist", "old plist"},
      {"Contents/MacOS/", ""},     {"Contents/MacOS/QuorvelPro.ofx", "old binary"},
      {"Contents/Resources/", ""}, {"Contents/Resources/old-only.txt", "old"}};
  // For a first install and an update, and for each way of stopping, stop_at rises from 1 until a
  // run finishes without reaching it, so every call in the script is stopped once.
  for (bool first_install : {false, true}) {
    for (const char* how : {"before", "midway", "after"}) {
      for (int stop_at = 1;; ++stop_at) {
        SCOPED_TRACE(std::string(first_install ? "first install" : "update") + ", call " +
                     std::to_string(stop_at) + ", " + how);
        InstallWorld world;
        if (!first_install) world.install_old_bundle();
        // The release bundle is written from kNewBundle's file keys, and its folders come into
        // being with the files.
        fs::path release = world.dir / "release" / kBundle;
        for (const auto& [name, content] : kNewBundle) {
          if (name.back() != '/') write_text(release / name, content);
        }
        fs::path stops = world.dir / "stops";
        fs::path counter = world.dir / "count";
        install_stopping_tools(stops, counter);
        std::string script =
            admin_copy_script(world.services.paths, release, world.installed(), "root");
        auto run_script = [&](int at) {
          ProcessSpec spec;
          // The script goes through applescript_escape into a "do shell script" command, as the
          // program runs it.
          spec.argv = {"osascript", "-e",
                       "do shell script \"" + applescript_escape(script) +
                           "\" with administrator privileges"};
          // The stopping tools come first on PATH, so the script's mv, rm and ditto calls reach
          // them.
          spec.env_set = {{"PATH", stops.string() + ":" + ::getenv("PATH")},
                          {"STOP_AT", std::to_string(at)},
                          {"STOP_HOW", how}};
          return run_process(spec);
        };
        // Only that the process ran is asserted, since a stopped script ends with an error.
        ASSERT_TRUE(run_script(stop_at));
        // stopped is true when the counter reached stop_at, meaning this run was cut short.
        bool stopped = fs::exists(counter) && std::stoi(read_text(counter)) >= stop_at;

        // One whole bundle: the new one or the old one in place, or the old one set aside.
        auto in_place = snapshot(world.installed());
        auto aside = snapshot(world.plugins() / ".QuorvelPro.ofx.bundle.old");
        // Accepted states: the new bundle in place; for a first install, nothing at all; for an
        // update, the old bundle in place or, with the place empty, set aside under .old.
        bool whole =
            in_place == kNewBundle ||
            (first_install ? in_place.empty()
                           : in_place == old_bundle || (in_place.empty() && aside == old_bundle));
        EXPECT_TRUE(whole) << ::testing::PrintToString(in_place) << " / "
                           << ::testing::PrintToString(aside);

        fs::remove(counter);
        // STOP_AT 0 never matches a count that starts at 1, so this run goes to the end and must
        // repair whatever the cut run left.
        auto rerun = run_script(0);
        ASSERT_TRUE(rerun);
        EXPECT_TRUE(rerun->succeeded()) << rerun->out << rerun->err;
        EXPECT_EQ(snapshot(world.installed()), kNewBundle);
        // Only the bundle remains, so no incoming or old name survives the repair.
        EXPECT_EQ(names_in(world.plugins()), (std::vector<std::string>{kBundle}));
        if (!stopped) break;  // the script ran to its end: every call has been a stop
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
