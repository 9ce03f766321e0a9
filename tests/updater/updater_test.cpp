/*
 * Tests the manager's self-update through its check and install commands, against a fake backend
 * that serves release documents and packages signed at test time with fresh minisign keys. The
 * SelfUpdate fixture installs version 1.0.0 in a temporary apps folder and registers an updater
 * whose restart hook only records the call. A test can then inspect the installed folder, the
 * names beside it and the restarts. Bad signatures, packages and downloads must leave the
 * installed folder exactly as it was. Other tests cover the sweep of work folders left by killed
 * installs, renameat2 without the no-replace move, and failures before any download.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/update_commands.h"
#include "platform/unique_fd.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_backend.h"
#include "support/raw_server.h"
#include "support/signed_packages.h"
#include "support/temp_dir.h"
#include "updater/package.h"

// The kernel's renameat2 for this program (linked with --wrap=renameat2): the real call, unless a
// test has it answer as a kernel or a file system without the no-replace move does. Before its
// first such answer it can plant an empty folder at the target, as if the name had been taken.
struct RenameStandIn {
  // Nonzero, it is the errno that every wrapped call fails with.
  int answer = 0;  // 0: the real call
  // When set, the first failing call makes an empty folder at its target and then clears the flag,
  // so at most one folder is planted per setting.
  bool plant = false;
  std::vector<std::string> planted;
};

// A function-local static, made on first use, so the wrapper and the tests share one value; a test
// resets it by assigning {}.
RenameStandIn& rename_stand_in() {
  static RenameStandIn stand_in;
  return stand_in;
}

extern "C" int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags);

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags) {
  RenameStandIn& stand_in = rename_stand_in();
  // Any nonzero answer fails every call, whatever its flags, not only the calls that ask for
  // no-replace.
  if (stand_in.answer == 0) return __real_renameat2(from_dir, from, to_dir, to, flags);
  // mkdir takes `to` as given, not relative to to_dir. Only a folder this call actually made is
  // recorded in planted.
  if (stand_in.plant && ::mkdir(to, 0700) == 0) {
    stand_in.plant = false;
    stand_in.planted.push_back(to);
  }
  errno = stand_in.answer;
  return -1;
}

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::RawServer;
using testing::read_text;
using namespace std::chrono_literals;
using testing::TarEntry;
using testing::write_text;

// The installed application's folder name, which is also the one top folder a package must hold.
const char* kFolder = "quorvel-plugin-manager";

// One call to the restart hook: the program it would start and the arguments.
struct Restart {
  fs::path program;
  std::vector<std::string> args;
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys and the installed version come first, because register_updater_with reads installed_
    // and the key setting.
    keys_ = testing::make_minisign_keys(dir_ / "keys");
    installed_ = dir_ / "apps" / kFolder;
    write_text(installed_ / "app", "program v1");
    write_text(installed_ / "VERSION", "1.0.0");
    services_.paths = dir_.paths();
    services_.http = backend_.settings();
    // The arguments the user started the program with; a successful install must restart with
    // exactly these.
    services_.launch_args = {"/somewhere/app", "--report"};
    register_updater_with(keys_.setting());
  }

  // Reads package_cap_, package_timeout_ and services_.http when called, so a test that changes
  // any of them must call this again before the change counts. While they are zero, the updater
  // keeps its own default cap and timeout.
  void register_updater_with(const std::string& pubkey) {
    UpdaterOptions options;
    options.endpoint = manager_update_endpoint(services_.http.functions_base_url);
    options.pubkey = pubkey;
    options.current_version = "1.0.0";
    options.target = this_target();
    options.arch = this_arch();
    options.installed_dir = installed_;
    options.program = installed_ / "app";
    if (package_cap_ > 0) options.max_package_bytes = package_cap_;
    if (package_timeout_.count() > 0) options.package_timeout = package_timeout_;
    // Records the restart and reports success without starting a process, so the test process
    // keeps running.
    options.restart = [this](const fs::path& program, const std::vector<std::string>& args) {
      restarts_.push_back({program, args});
      return success();
    };
    auto updater = make_updater(services_.http, options);
    // An ASSERT failing here ends only this helper, not the calling test.
    ASSERT_TRUE(updater);
    services_.updater = *updater;
  }

  // The folder of version 2 and its package.
  fs::path build_package() {
    fs::path source = dir_ / "v2";
    write_text(source / kFolder / "app", "program v2");
    write_text(source / kFolder / "VERSION", "2.0.0");
    write_text(source / kFolder / "lib" / "data.txt", "data");
    // Two links that stay inside the folder, one to a folder and one climbing a level. A good
    // package with links must therefore be accepted, and the snapshot comparison checks that they
    // arrive as links. These calls throw if the links already exist, so a second build needs
    // dir_/"v2" removed first.
    fs::create_directory_symlink("lib", source / kFolder / "lib-link");
    fs::create_symlink("../VERSION", source / kFolder / "lib" / "version-link");
    fs::path package = dir_ / "pkg.tar.gz";
    testing::make_tar_gz(package, source, kFolder);
    return package;
  }

  std::string platform() const { return this_target() + "-" + this_arch(); }

  void offer(const std::string& version, const std::optional<std::string>& notes,
             const std::string& signature_text, const std::string& path = "/files/pkg.tar.gz") {
    json document = {{"version", version}, {"pub_date", "2026-01-31T12:00:00Z"}};
    if (notes) document["notes"] = *notes;
    // A path already beginning with "http" is taken as a full URL, as for RawServer origins; any
    // other path is served by the fake backend.
    std::string url = path.rfind("http", 0) == 0 ? path : backend_.url(path);
    // The signature field carries the base64 of the whole .minisig text.
    document["platforms"][platform()] = {{"url", url},
                                         {"signature", testing::base64_of(signature_text)}};
    backend_.function("manager-check-update", FakeReply::json(document.dump()));
  }

  // Offers a signed 2.0.0 whose package the backend serves as `served` (the signed bytes when
  // empty).
  void offer_signed(const fs::path& package, std::string served = "", bool legacy = false) {
    std::string signature = testing::minisign_sign(keys_, package, "version:2.0.0", legacy);
    // Serving bytes other than the signed ones lets a test make the package and its signature
    // disagree.
    backend_.serve_file("/files/pkg.tar.gz", served.empty() ? read_text(package) : served);
    offer("2.0.0", "Fixes.", signature);
  }

  Answer check() {
    // Each command gets a fresh CommandContext over the same manager and services, so changes to
    // services_ show in the next call.
    CommandContext context{manager_, services_};
    return cmd_check_manager_update(context, json::object());
  }
  Answer install() {
    CommandContext context{manager_, services_};
    return cmd_install_manager_update(context, json::object());
  }

  testing::TempDir dir_;
  FakeBackend backend_;
  testing::MinisignKeys keys_;
  fs::path installed_;
  Services services_;
  Manager manager_;
  std::vector<Restart> restarts_;
  uint64_t package_cap_ = 0;
  std::chrono::milliseconds package_timeout_{0};
};

TEST_F(SelfUpdate, TheRunningVersionIsNoUpdate) {
  // The same version, an older one, a pre-release of the same version and a "v"-prefixed same
  // version: for each, check answers null and install is refused with the text below.
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "v1.0.0"}) {
    offer(version, "Notes.", "unused");
    EXPECT_EQ(check().json, "null") << version;
    Answer answer = install();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("no update available")");
  }
  // A 204 with no document also means no update.
  backend_.function("manager-check-update", FakeReply::with(204, "", "text/plain"));
  EXPECT_EQ(check().json, "null");
}

TEST_F(SelfUpdate, ANewerVersionIsDescribedWithItsNotes) {
  offer("1.1.0", "Fixes.", "unused");
  Answer answer = check();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"version":"1.1.0","current_version":"1.0.0","release_notes":"Fixes."})");
  offer("1.1.0", std::nullopt, "unused");
  // A release without notes gives an empty release_notes string.
  EXPECT_EQ(check().json, R"({"version":"1.1.0","current_version":"1.0.0","release_notes":""})");

  auto requests = backend_.requests_of("manager-check-update");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query carries platform, arch and the current version. The request sends the API key both
  // as apikey and as a Bearer token.
  EXPECT_EQ(requests[0].query,
            (std::map<std::string, std::string>{
                {"platform", this_target()}, {"arch", this_arch()}, {"current_version", "1.0.0"}}));
  EXPECT_EQ(requests[0].header("apikey"), services_.http.api_key);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + services_.http.api_key);
}

TEST_F(SelfUpdate, TheEndpointIsFilledForThisSystem) {
  // The endpoint keeps the {{...}} placeholders. release_url fills them with this system's target
  // (linux here), its arch and the version from the options.
  EXPECT_EQ(manager_update_endpoint("https://b.example/functions/v1"),
            "https://b.example/functions/v1/manager-check-update?platform={{target}}&arch={{arch}}"
            "&current_version={{current_version}}");
  EXPECT_EQ(services_.updater->release_url(), backend_.functions_base_url() +
                                                  "/manager-check-update?platform=linux&arch=" +
                                                  this_arch() + "&current_version=1.0.0");
}

TEST_F(SelfUpdate, AGoodPackageIsInstalledAndTheProgramRestarted) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The previous round installed 2.0.0, so VERSION is reset; the snapshot can then match only if
    // this round installs again.
    write_text(installed_ / "VERSION", "1.0.0");
    fs::path package = build_package();
    offer_signed(package, "", legacy);
    restarts_.clear();
    // What an update killed halfway left behind.
    write_text(dir_ / "apps" / ".quorvel-plugin-manager.update-Kx81Qa" / "package.tar.gz", "old");

    Answer answer = install();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(testing::snapshot(installed_), testing::snapshot(dir_ / "v2" / kFolder));
    // The stale work folder written above must have been swept, leaving only the installed folder
    // in apps.
    EXPECT_EQ(testing::names_in(dir_ / "apps"), std::vector<std::string>{kFolder});
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0].program, installed_ / "app");
    EXPECT_EQ(restarts_[0].args, services_.launch_args);

    // The last request is the package download, which follows the release document.
    auto download = backend_.requests().back();
    EXPECT_EQ(download.path, "/files/pkg.tar.gz");
    EXPECT_EQ(download.header("Accept"), "application/octet-stream");
    EXPECT_EQ(download.header("apikey"), services_.http.api_key);
    EXPECT_EQ(download.header("Authorization"), "Bearer " + services_.http.api_key);
    // Removed so the next round's build_package can create its links again.
    fs::remove_all(dir_ / "v2");
  }
}

// Where the move that never replaces is missing (older kernels answer ENOSYS, some file systems
// EINVAL), an update still finds its work folder, and a name that is taken stays as it was.
TEST_F(SelfUpdate, WithoutTheNoReplaceMoveAnUpdateStillInstallsAndReplacesNothing) {
  // Built once, since build_package cannot recreate its links while they exist.
  fs::path package = build_package();
  for (int answer : {ENOSYS, EINVAL}) {
    for (bool taken : {false, true}) {
      SCOPED_TRACE(std::string(answer == ENOSYS ? "ENOSYS" : "EINVAL") +
                   (taken ? ", the first name taken" : ""));
      write_text(installed_ / "VERSION", "1.0.0");
      offer_signed(package);
      restarts_.clear();
      // During this install, every renameat2 fails with answer. With taken, the first failing call
      // also plants an empty folder at its target.
      rename_stand_in() = {answer, taken, {}};
      Answer answer_of_install = install();
      // Copied out and reset at once, so the checks below and the next round use the real
      // renameat2.
      RenameStandIn used = rename_stand_in();
      rename_stand_in() = {};
      ASSERT_TRUE(answer_of_install.ok) << answer_of_install.json;
      EXPECT_EQ(read_text(installed_ / "VERSION"), "2.0.0");
      EXPECT_EQ(restarts_.size(), 1u);
      std::vector<std::string> left = {kFolder};
      // Exactly one folder is planted when taken, none otherwise.
      ASSERT_EQ(used.planted.size(), taken ? 1u : 0u);
      for (const auto& planted : used.planted) {
        // Still the empty folder that took the name, not the work folder moved over it.
        EXPECT_TRUE(fs::is_directory(planted) && fs::is_empty(planted)) << planted;
        left.push_back(fs::path(planted).filename().string());
      }
      // Sorted before it is compared with the listing of apps.
      std::sort(left.begin(), left.end());
      EXPECT_EQ(testing::names_in(dir_ / "apps"), left);
      // Removed so the next round's apps folder again holds only kFolder.
      for (const auto& planted : used.planted) fs::remove(planted);
    }
  }
}

// One refused install. The case name selects, in the loop below, how the package, the signature or
// the offer is spoiled.
struct InstallFailure {
  std::string name;
  std::string expected;  // the start of the rejection text
  bool whole = false;    // the whole rejection text
};

// A name far longer than any message shows.
const std::string kLongName(5000, 'e');
// A version whose text runs far past the length a message shows.
const std::string kLongVersion = "2.0.0-" + kLongName;

TEST_F(SelfUpdate, ABadPackageChangesNothing) {
  const std::vector<InstallFailure> cases = {
      {"flipped byte", "update install failed: the update's signature does not match the package"},
      {"flipped byte, legacy signature",
       "update install failed: the update's signature does not match the package"},
      {"older package offered as newer",
       "update install failed: the update's signature does not name version 2.0.0"},
      {"no version in the trusted comment",
       "update install failed: the update's signature does not name version 2.0.0"},
      {"other key", "update install failed: the update was signed with another key (key id "},
      {"edited trusted comment",
       "update install failed: the update's trusted comment does not match its signature"},
      {"cut signature",
       "update install failed: the update's signature is not a minisign signature"},
      {"404 download", "update install failed: Download request failed with status: 404"},
      {"entry climbing out", "update install failed: the package holds an unsafe entry: ../evil"},
      {"absolute entry",
       "update install failed: the package holds an unsafe entry: /tmp/quorvel-evil"},
      {"link leaving the folder",
       "update install failed: the package holds a link that leaves its folder: "},
      {"link climbing through another link",
       "update install failed: the package holds a link that leaves its folder: "
       "quorvel-plugin-manager/out"},
      {"hard link to a link",
       "update install failed: the package holds a link that leaves its folder: "
       "quorvel-plugin-manager/h"},
      {"hard link leaving the folder",
       "update install failed: the package holds a link that leaves its folder: "},
      {"long unsafe entry",
       "update install failed: the package holds an unsafe entry: ../" + kLongName.substr(0, 196) +
           "\u2026",
       true},
      {"long version not in the trusted comment",
       "update install failed: the update's signature does not name version " +
           kLongVersion.substr(0, 199) + "\u2026",
       true},
      {"two folders", "update install failed: the package does not hold exactly one application"},
      {"no program", "update install failed: the package holds no program at app"},
      {"not an archive", "update install failed: the package is not a .tar.gz archive"},
  };
  // Taken once before all cases; every case must leave the installed folder exactly like this.
  const auto before = testing::snapshot(installed_);
  fs::path package = build_package();
  std::string good = read_text(package);
  auto other_keys = testing::make_minisign_keys(dir_ / "other-keys");
  const std::string app = std::string(kFolder) + "/app";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the good package, since crafted cases overwrite the file.
    testing::write_text(package, good);
    std::string served;
    if (c.name == "entry climbing out") {
      testing::make_crafted_tar_gz(package, {{app, "file", "v2"}, {"../evil", "file", "x"}});
    } else if (c.name == "absolute entry") {
      testing::make_crafted_tar_gz(package,
                                   {{app, "file", "v2"}, {"/tmp/quorvel-evil", "file", "x"}});
    } else if (c.name == "link leaving the folder") {
      testing::make_crafted_tar_gz(
          package, {{app, "file", "v2"}, {std::string(kFolder) + "/up", "symlink", "../../x"}});
    } else if (c.name == "link climbing through another link") {
      // "here" leads back to the folder itself, so "here/.." is the folder's parent.
      testing::make_crafted_tar_gz(package,
                                   {{app, "file", "v2"},
                                    {std::string(kFolder) + "/here", "symlink", "."},
                                    {std::string(kFolder) + "/out", "symlink", "here/.."}});
    } else if (c.name == "hard link to a link") {
      // The same link text read from another folder leads elsewhere.
      testing::make_crafted_tar_gz(
          package, {{app, "file", "v2"},
                    {std::string(kFolder) + "/a/b/l", "symlink", "../.."},
                    {std::string(kFolder) + "/h", "hardlink", std::string(kFolder) + "/a/b/l"}});
    } else if (c.name == "hard link leaving the folder") {
      testing::make_crafted_tar_gz(
          package, {{app, "file", "v2"}, {std::string(kFolder) + "/h", "hardlink", "other/x"}});
    } else if (c.name == "long unsafe entry") {
      testing::make_crafted_tar_gz(package,
                                   {{app, "file", "v2"}, {"../" + kLongName, "file", "x"}});
    } else if (c.name == "two folders") {
      testing::make_crafted_tar_gz(package, {{app, "file", "v2"}, {"second/x", "file", "x"}});
    } else if (c.name == "no program") {
      testing::make_crafted_tar_gz(package, {{std::string(kFolder) + "/bin/app", "file", "v2"}});
    } else if (c.name == "not an archive") {
      testing::write_text(package, "plain text, not gzip");
    }
    // The version need not be the trusted comment's first field. The cases that must pass the
    // signature check find version:2.0.0 after a tab.
    std::string comment = "timestamp:1769860800\tversion:2.0.0";
    if (c.name == "older package offered as newer") comment = "version:1.0.0";
    // With an empty comment, minisign_sign passes no -t, so the trusted comment is minisign's own
    // and names no version.
    if (c.name == "no version in the trusted comment") comment = "";
    // Signed after the package was crafted, so only the case's own defect can make the install
    // fail.
    std::string signature =
        testing::minisign_sign(c.name == "other key" ? other_keys : keys_, package, comment,
                               c.name == "flipped byte, legacy signature");
    served = read_text(package);
    // Flips the lowest bit of the middle byte after signing, so the served bytes no longer match
    // the signature; for a 1000-byte package that is byte 500.
    if (c.name.rfind("flipped byte", 0) == 0) served[served.size() / 2] ^= 0x01;
    if (c.name == "edited trusted comment") {
      auto at = signature.find("\ntrusted comment: ");
      // at points at the newline. Adding 18 skips "\n" and the 17 characters of "trusted comment:
      // ", so "x" becomes the comment's first character and the text differs from what was signed.
      signature.insert(at + 18, "x");
    }
    // Half of the .minisig text no longer parses as a minisign signature.
    if (c.name == "cut signature") signature.resize(signature.size() / 2);
    backend_.serve_file("/files/pkg.tar.gz", served);
    // The long-version case offers a version the trusted comment lacks. The 404 case points the
    // offer at a file the backend does not serve.
    offer(c.name == "long version not in the trusted comment" ? kLongVersion : "2.0.0", "Fixes.",
          signature, c.name == "404 download" ? "/files/missing.tar.gz" : "/files/pkg.tar.gz");

    size_t requests_before = backend_.requests().size();
    Answer answer = install();
    ASSERT_FALSE(answer.ok);
    // The refusal arrives as a JSON string. expected holds its start, or all of it when whole is
    // set; a long name is cut to its first 199 characters plus an ellipsis.
    std::string text = json::parse(answer.json).get<std::string>();
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    if (c.whole) {
      EXPECT_EQ(text, c.expected);
    }
    if (c.expected.find("does not name version") != std::string::npos) {
      // Refused before the package was even fetched.
      EXPECT_EQ(backend_.requests().size(), requests_before + 1) << "only the release document";
    }
    EXPECT_EQ(testing::snapshot(installed_), before);
    EXPECT_EQ(testing::names_in(dir_ / "apps"), std::vector<std::string>{kFolder});
    EXPECT_TRUE(restarts_.empty());
  }
  // Neither escaping entry was written outside the work folder.
  EXPECT_FALSE(fs::exists("/tmp/quorvel-evil"));
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(SelfUpdate, APackageLargerThanItsCapIsRefused) {
  const auto before = testing::snapshot(installed_);
  fs::path package = build_package();
  offer_signed(package);
  // One byte under the real size, so the package fails on size alone. The updater is registered
  // again because the cap is read at registration.
  package_cap_ = fs::file_size(package) - 1;
  register_updater_with(keys_.setting());
  Answer answer = install();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json("update install failed: the package is larger than " +
                              std::to_string(package_cap_) + " bytes")
                             .dump());
  EXPECT_EQ(testing::snapshot(installed_), before);
  EXPECT_EQ(testing::names_in(dir_ / "apps"), std::vector<std::string>{kFolder});
}

// The package's server misbehaves; the download ends with the text below and nothing changes.
struct PackageServerCase {
  std::string name;
  // Builds the misbehaving server. It is given a second server that a redirect may point to.
  std::function<std::unique_ptr<RawServer>(RawServer& elsewhere)> server;
  std::string expected;  // the start of the rejection text
  // Zero keeps the updater's default package timeout.
  std::chrono::milliseconds package_timeout{0};
  // When set, the test shortens the speed floor's window and sets its minimum rate.
  bool shrunk_speed_floor = false;
};

const std::vector<PackageServerCase>& package_server_cases() {
  static const std::vector<PackageServerCase> cases = {
      {"redirect to another host",
       [](RawServer& elsewhere) {
         // Points the redirect at the elsewhere server. The test then checks that server got no
         // request, so the API key never reached another host.
         return std::make_unique<RawServer>(
             "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.origin() +
             "/pkg.tar.gz\r\nContent-Length: 0\r\n\r\n");
       },
       "update install failed: the package could not be downloaded: the server redirected the "
       "request to another host"},
      // 64 MiB of error page behind a 500: the head is enough.
      {"error page of 64 MiB",
       [](RawServer&) {
         // Announces 64 MiB and sends it in 64 KiB pieces, 1024 of them if the client kept
         // reading. The test requires under 16 MiB sent, so the status alone must end the
         // download.
         const size_t total = 64u << 20, piece = 64u << 10;
         return std::make_unique<RawServer>(
             [sent = size_t{0}, head = true, total, piece](std::string& out) mutable {
               if (head) {
                 out = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                       std::to_string(total) + "\r\n\r\n";
                 head = false;
                 return true;
               }
               if (sent >= total) return false;
               out.assign(piece, 'e');
               sent += piece;
               return true;
             });
       },
       "update install failed: Download request failed with status: 500"},
      // A byte every 100 ms: inside the stall limit, and the speed floor's window never closes.
      {"trickle past the total limit",
       [](RawServer&) {
         // 100 bytes at one every 100 ms take about 10 s, well past the 1500 ms package timeout
         // this case sets.
         return std::make_unique<RawServer>(
             RawServer::trickle(std::string(100, 'p'), 1, 100ms, RawServer::head_of(100)));
       },
       "update install failed: the package could not be downloaded: Operation timed out after",
       1500ms},
      {"trickle under the speed floor",
       [](RawServer&) {
         // 10 bytes every 100 ms is about 100 bytes a second, under the 1024 bytes a second this
         // case demands over a 600 ms window.
         return std::make_unique<RawServer>(
             RawServer::trickle(std::string(400, 'p'), 10, 100ms, RawServer::head_of(400)));
       },
       "update install failed: the package could not be downloaded: Operation too slow", 0ms, true},
  };
  return cases;
}

// Runs the same test once for each index into package_server_cases.
class PackageServer : public SelfUpdate, public ::testing::WithParamInterface<size_t> {};

TEST_P(PackageServer, EndsTheDownloadAndChangesNothing) {
  const PackageServerCase& c = package_server_cases()[GetParam()];
  const auto before = testing::snapshot(installed_);
  fs::path package = build_package();
  // Made for every case, though only the redirect points at it.
  RawServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  auto server = c.server(elsewhere);
  // Set before register_updater_with, which reads it.
  package_timeout_ = c.package_timeout;
  if (c.shrunk_speed_floor) {
    services_.http.speed_window = 600ms;  // under 1 KiB/s over 600 ms
    services_.http.min_bytes_per_second = 1024;
  }
  register_updater_with(keys_.setting());
  // A valid signature over a real package, so only the server's behaviour can make the install
  // fail.
  offer("2.0.0", "Fixes.", testing::minisign_sign(keys_, package, "version:2.0.0"),
        server->origin() + "/pkg.tar.gz");

  Answer answer = install();
  ASSERT_FALSE(answer.ok);
  std::string text = json::parse(answer.json).get<std::string>();
  EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  EXPECT_EQ(testing::snapshot(installed_), before);
  EXPECT_EQ(testing::names_in(dir_ / "apps"), std::vector<std::string>{kFolder});
  EXPECT_TRUE(restarts_.empty());
  // The key went nowhere else, and no error page was read.
  EXPECT_TRUE(elsewhere.requests().empty());
  // Printed so a run shows how much each server managed to send before the client stopped.
  std::cout << c.name << ": the server sent " << server->bytes_sent() << " bytes\n";
  EXPECT_LT(server->bytes_sent(), 16u << 20);
  ASSERT_EQ(server->requests().size(), 1u);
  // The package request carried the API key header.
  EXPECT_NE(server->requests()[0].find("\r\napikey: " + services_.http.api_key + "\r\n"),
            std::string::npos);
}

QUORVEL_CASE_TABLE(PackageServer, package_server_cases);

TEST_F(SelfUpdate, AnUpdateCheckRemovesWhatAKilledUpdateLeft) {
  const fs::path apps = dir_ / "apps";
  const std::string stem = ".quorvel-plugin-manager.update-";
  // A stale work folder with a package and an unpacked program, which the check must remove.
  write_text(apps / (stem + "Kx81Qa") / "package.tar.gz", "old package");
  write_text(apps / (stem + "Kx81Qa") / "unpacked" / kFolder / "app", "old program");
  // A link of our pattern is removed as itself at most; what it points to stays.
  write_text(dir_ / "elsewhere" / "photo.jpg", "photo");
  // The expected names keep this link, and the photo it leads to must still read the same
  // afterwards.
  fs::create_directory_symlink(dir_ / "elsewhere", apps / (stem + "Link01"));
  // What an install that is still running holds: it keeps a lock on its folder.
  write_text(apps / (stem + "Busy01") / "package.tar.gz", "downloading");
  UniqueFd busy(::open((apps / (stem + "Busy01")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(busy);
  // The lock is held through the whole check. This folder and its package must both remain
  // afterwards.
  ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);
  // A new folder that a kill left before it was locked and renamed: always empty.
  const std::string new_stem = ".quorvel-plugin-manager.new-update-";
  // Missing from expected, so the check must remove it.
  fs::create_directory(apps / (new_stem + "Nw01Ab"));
  // Not of our making: other names, a file, another user's folder, a new folder with something in.
  write_text(apps / (new_stem + "Full01") / "x", "x");
  // "toolong1" has eight characters where the removed names have six, and "a.b-c_" has
  // punctuation. Both are kept, as are the filled new folder, the plain file and "keep".
  write_text(apps / (stem + "toolong1") / "x", "x");
  write_text(apps / (stem + "a.b-c_") / "x", "x");
  write_text(apps / (stem + "File01"), "a file");
  write_text(apps / "keep" / "x", "x");
  std::vector<std::string> expected = {
      stem + "Busy01",   stem + "File01", stem + "Link01",     stem + "a.b-c_",
      stem + "toolong1", kFolder,         new_stem + "Full01", "keep"};
  // Only root can hand a folder to another owner, so that case runs only as root.
  if (::geteuid() == 0) {
    write_text(apps / (stem + "Other1") / "x", "x");
    ASSERT_EQ(::chown((apps / (stem + "Other1")).c_str(), 65534, 65534), 0);
    expected.push_back(stem + "Other1");
  }
  std::sort(expected.begin(), expected.end());

  // Offering the running version makes the check answer null, and the sweep still runs.
  offer("1.0.0", std::nullopt, "unused");
  EXPECT_EQ(check().json, "null");
  EXPECT_EQ(testing::names_in(apps), expected);
  EXPECT_EQ(read_text(dir_ / "elsewhere" / "photo.jpg"), "photo");
  EXPECT_EQ(read_text(apps / (stem + "Busy01") / "package.tar.gz"), "downloading");
}

// Every install sweeps the stale work folders before it makes its own, as every check does. With
// two processes at it at once, neither may take the folder the other has just made and not yet
// locked: the install then failed, "could not be locked: No such file or directory". Bounded in
// rounds and in time; a process stops at its first unexpected answer.
TEST_F(SelfUpdate, NoSweepTakesAnotherProcesssFreshWorkFolder) {
  // An update whose signature cannot parse, so every round ends in the same refusal. Any other
  // answer means the two processes' rounds interfered.
  AvailableUpdate unsigned_update;
  unsigned_update.version = "2.0.0";
  unsigned_update.url = backend_.url("/files/none");
  unsigned_update.signature = "not a signature";
  const std::string refused = "the update's signature is not a minisign signature";
  // Installs until rounds rounds or limit is reached. Returns 0 only if every round ended in the
  // expected refusal; at the first other answer it prints it and returns 1.
  auto installs = [&](int rounds, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
      auto installed = services_.updater->download_and_install(unsigned_update);
      if (installed || installed.error().message != refused) {
        std::fprintf(stderr, "round %d: %s\n", round,
                     installed ? "installed" : installed.error().message.c_str());
        return 1;
      }
    }
    return 0;
  };
  // The child and this process each install up to 3000 rounds, for at most 3 s, at the same time.
  pid_t other = testing::fork_child([&] { return installs(3'000, 3s); });
  ASSERT_GT(other, 0);
  EXPECT_EQ(installs(3'000, 3s), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  // The child must have exited normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Killed at whatever point it had reached, an install leaves nothing the next one keeps.
  pid_t killed = testing::fork_child([&] { return installs(1'000'000, 60s); });
  ASSERT_GT(killed, 0);
  // After 50 ms the child is killed wherever its round stands, then reaped before the next
  // install.
  std::this_thread::sleep_for(50ms);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  // One more install sweeps whatever the killed child left, after which apps holds only kFolder.
  EXPECT_EQ(installs(1, 10s), 0);
  EXPECT_EQ(testing::names_in(dir_ / "apps"), std::vector<std::string>{kFolder});
}

TEST_F(SelfUpdate, CheckFailuresAreReported) {
  struct Case {
    FakeReply reply;
    std::string expected;
  };
  // A 5000-character version is shown as its first 199 characters and an ellipsis. A release whose
  // platforms lack this system's key is refused.
  const std::vector<Case> cases = {
      {FakeReply::json(R"({"error":"db_error"})", 500),
       "update check failed: the release server answered with status 500"},
      {FakeReply::json("<html>"), "update check failed: the release document is not a JSON object"},
      {FakeReply::json(R"({"notes":"x"})"),
       "update check failed: the release document has no version"},
      {FakeReply::json(R"({"version":"two"})"),
       "update check failed: the release version 'two' is not a version"},
      {FakeReply::json(json{{"version", kLongName}}.dump()),
       "update check failed: the release version '" + kLongName.substr(0, 199) +
           "\u2026' is not a version"},
      {FakeReply::json(R"({"version":"2.0.0","platforms":{"plan9-mips":{}}})"),
       "update check failed: the release has no package for " + platform()},
  };
  for (const auto& c : cases) {
    backend_.function("manager-check-update", c.reply);
    // Check and install answer each bad release document with the same text.
    EXPECT_EQ(check().json, json(c.expected).dump());
    EXPECT_EQ(install().json, json(c.expected).dump());
  }
  // Nothing listens at this origin. The updater is registered again because its endpoint is built
  // from functions_base_url at registration.
  services_.http.functions_base_url = testing::closed_port_origin() + "/functions/v1";
  register_updater_with(keys_.setting());
  std::string text = json::parse(check().json).get<std::string>();
  EXPECT_EQ(text.rfind("update check failed: the release server could not be reached: ", 0), 0u)
      << text;
}

TEST_F(SelfUpdate, WithoutAUsableKeyTheUpdaterIsUnavailable) {
  offer("2.0.0", "Fixes.", "unused");
  // An empty key leaves the updater unavailable for both commands.
  register_updater_with("");
  const std::string no_key =
      "updater unavailable: no update signing key is built into this program";
  EXPECT_EQ(check().json, json(no_key).dump());
  EXPECT_EQ(install().json, json(no_key).dump());
  // The base64 of a text that is not a minisign public key.
  register_updater_with(testing::base64_of("untrusted comment: x\nnot a key\n"));
  EXPECT_EQ(check().json,
            json("updater unavailable: the built-in update signing key is not a minisign public "
                 "key")
                .dump());
  // With no updater at all, install answers with its own text.
  services_.updater.reset();
  EXPECT_EQ(install().json,
            json("updater unavailable: no self-update component is registered").dump());
  // None of these states reached the backend, not even for a release document.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST(MakeUpdater, AKeyThatCannotBeAHeaderStopsStartUp) {
  HttpSettings http = testing::test_http_settings("http://127.0.0.1:1/functions/v1");
  // A line break cannot go into a header value, so make_updater fails and names the header.
  http.api_key = "key\nwith a line break";
  auto updater = make_updater(http, {});
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error().message, "updater header apikey");
}

TEST(SwapFolder, PutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  testing::TempDir dir;
  write_text(dir / "app" / "file", "old");
  // The new folder does not exist, so moving it in fails and the old folder must be moved back.
  auto swapped = swap_folder(dir / "app", dir / "missing", dir / "backup");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message.rfind("the new version could not be moved into place: ", 0),
            0u);
  EXPECT_EQ(read_text(dir / "app" / "file"), "old");
  // No backup folder is left behind.
  EXPECT_FALSE(fs::exists(dir / "backup"));
}

}  // namespace
}  // namespace quorvel
