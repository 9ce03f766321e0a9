#include "app/report_commands.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "build_settings.h"
#include "install/ofx_cache.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/child_deadline.h"
#include "support/command_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_tools.h"
#include "support/installed_plugin.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeReply;
using testing::FakeTools;
using testing::write_text;

// A saved report's entry names, the names info.json lists and the logs' contents, read by
// Python's zipfile.
json zip_listing(const std::string& zip) {
  ProcessSpec read_back;
  read_back.argv = {"python3", "-c",
                    "import json, sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "print(json.dumps({'names': z.namelist(),\n"
                    "  'included': json.loads(z.read('info.json'))['included_files'],\n"
                    "  'data': [z.read(n).decode() for n in z.namelist()[2:]]}))\n",
                    zip};
  auto listed = run_process(read_back);
  EXPECT_TRUE(listed && listed->succeeded()) << (listed ? listed->err : listed.error().message);
  return listed && listed->succeeded() ? json::parse(listed->out) : json::object();
}

// The entry names that the preview shows and that info.json lists ("info.json" and "message.txt"
// first, as the ZIP holds them).
std::vector<std::string> shown_in(const json& preview) {
  std::vector<std::string> shown;
  for (const auto& row : preview["files"]) shown.push_back(row["name"]);
  return shown;
}
std::vector<std::string> included_in(const json& listing) {
  std::vector<std::string> included = {"info.json", "message.txt"};
  for (const auto& name : listing["included"]) included.push_back(name);
  return included;
}

class ReportCommands : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    services.clock = fixed_clock(1'714'567'890);  // 2024-05-01 12:51:30 UTC
    services.http = backend.settings();
    fs::create_directories(*services.paths.desktop());
    report_cache().clear();
    // Plain scripts rather than the Python fake: they answer long before the real limits even on
    // a loaded machine.
    for (const char* tool : {"sw_vers", "system_profiler"}) {
      write_text(tools.bin() / tool, "#!/bin/sh\necho \"ProductName: macOS\"\n");
      fs::permissions(tools.bin() / tool, fs::perms::owner_all);
    }
  }
  json args(bool diagnostics, const std::string& message = "It froze") {
    return {{"message", message}, {"email", ""}, {"includeDiagnostics", diagnostics}};
  }
  fs::path manager_logs() { return *services.paths.home / "Library/Logs/Quorvel"; }

  FakeTools tools{dir.path(), {"xdg-open"}};
  FakeBackend backend;
};

TEST_F(ReportCommands, PreviewRows) {
  write_text(manager_logs() / "a.log", std::string(2'097'152, 'x'));
  write_text(manager_logs() / "b.log", std::string(2'097'153, 'x'));
  json with = json::parse(cmd_report_preview(context, {{"includeDiagnostics", true}}).json);
  EXPECT_EQ(with["include_diagnostics"], true);
  ASSERT_EQ(with["files"].size(), 4u);
  EXPECT_EQ(with["files"][0],
            (json{{"name", "info.json"},
                  {"from", "made when you press Send"},
                  {"bytes", 0},
                  {"note", "The fields listed under \"Computer details\" below"}}));
  EXPECT_EQ(with["files"][2]["name"], "quorvel_logs/a.log");
  EXPECT_EQ(with["files"][2]["from"], (manager_logs() / "a.log").string());
  EXPECT_EQ(with["files"][2]["bytes"], 2'097'152);
  EXPECT_EQ(with["files"][2]["note"], "sent in full");
  EXPECT_EQ(with["files"][3]["note"], "only the last 2 MB is sent");
  EXPECT_EQ(with["info_fields"].size(), 11u);
  EXPECT_EQ(with["max_mb"], 8);

  json without = json::parse(cmd_report_preview(context, {{"includeDiagnostics", false}}).json);
  ASSERT_EQ(without["files"].size(), 1u);
  EXPECT_EQ(without["files"][0]["from"], "made when you save to the Desktop");
  EXPECT_TRUE(without["info_fields"].empty());
  EXPECT_EQ(without["notes"][1],
            "Anything that looks like a token or licence key is blanked out before it is sent.");
}

TEST_F(ReportCommands, PreviewNamesALogAsTheReportWould) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX2J5dGVz";
  write_text(manager_logs() / (token + ".log"), "line\n");
  std::string text = cmd_report_preview(context, {{"includeDiagnostics", true}}).json;
  json preview = json::parse(text);
  ASSERT_EQ(preview["files"].size(), 3u);
  EXPECT_EQ(preview["files"][2]["name"], "quorvel_logs/[removed token].log");
  EXPECT_EQ(preview["files"][2]["name"].get<std::string>().find(token), std::string::npos);
}

// Two file names that are not UTF-8 show alike, as U+FFFD and ".log": both logs travel under
// names of their own, and the preview lists just the entries the saved ZIP holds.
TEST_F(ReportCommands, PreviewListsWhatTheZipHoldsAlsoForNamesThatAreNotUtf8) {
  write_text(manager_logs() / "\xff.log", "first\n");
  write_text(manager_logs() / "\xfe.log", "second\n");
  write_text(manager_logs() / "app.log", "third\n");
  json preview = json::parse(cmd_report_preview(context, {{"includeDiagnostics", true}}).json);
  std::vector<std::string> shown = shown_in(preview);

  Answer saved = cmd_report_save(context, args(true));
  ASSERT_TRUE(saved.ok) << saved.json;
  json zip = zip_listing(json::parse(saved.json)["path"]);

  std::vector<std::string> held = zip["names"];
  std::vector<std::string> included = included_in(zip);
  EXPECT_EQ(shown, held);
  EXPECT_EQ(included, held);
  ASSERT_EQ(held.size(), 5u);
  std::set<std::string> logs(held.begin() + 2, held.end());
  EXPECT_EQ(logs, (std::set<std::string>{"quorvel_logs/\uFFFD.log", "quorvel_logs/\uFFFD (2).log",
                                         "quorvel_logs/app.log"}));
  std::set<std::string> contents(zip["data"].begin(), zip["data"].end());
  EXPECT_EQ(contents, (std::set<std::string>{"first\n", "second\n", "third\n"}));
}

// A log that this account may not read (one written by another account, as DaVinci Resolve's
// can be) is not sent, and the preview, the list in info.json and the saved ZIP all say so. Root
// reads every file, so as root the commands run in a child under another account.
TEST_F(ReportCommands, ALogThatCannotBeReadIsListedNowhere) {
  write_text(manager_logs() / "app.log", "readable\n");
  write_text(manager_logs() / "locked.log", "another account's\n");
  fs::permissions(manager_logs() / "locked.log", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path desktop = *services.paths.desktop();
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (as_root) {
    for (fs::path folder = manager_logs(); folder != dir.path().parent_path();
         folder = folder.parent_path()) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_EQ(::chown(desktop.c_str(), kNobody, kNobody), 0);
  } else {
    fs::permissions(manager_logs() / "locked.log", fs::perms::none);
  }
  auto status = testing::run_in_child(
      [&] {
        if (as_root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          return 2;
        }
        std::string preview = cmd_report_preview(context, {{"includeDiagnostics", true}}).json;
        Answer saved = cmd_report_save(context, args(true));
        if (!saved.ok) return 3;
        return write_file(desktop / "preview.json", preview) ? 0 : 4;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(status, 0);

  json zip = zip_listing(desktop / "Quorvel-report-20240501-125130.zip");
  std::vector<std::string> held = zip["names"];
  EXPECT_EQ(held, (std::vector<std::string>{"info.json", "message.txt", "quorvel_logs/app.log"}));
  EXPECT_EQ(zip["data"], json::array({"readable\n"}));
  EXPECT_EQ(included_in(zip), held);
  EXPECT_EQ(shown_in(json::parse(testing::read_text(desktop / "preview.json"))), held);
}

TEST_F(ReportCommands, PreviewKeepsItsKeyOrder) {
  std::string text = cmd_report_preview(context, {{"includeDiagnostics", false}}).json;
  size_t last = 0;
  for (const char* key : {"\"include_diagnostics\"", "\"files\"", "\"info_fields\"",
                          "\"always_sent\"", "\"never_sent\"", "\"notes\"", "\"max_mb\""}) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(ReportCommands, FailedSendKeepsTheReportForTheSaveAndASuccessEmptiesIt) {
  write_text(manager_logs() / "app.log", "Authorization: Bearer abcdefghijklmnop\n");
  backend.function("report-problem", FakeReply::json(R"({"ok":false,"error":"db down"})", 500));
  Answer failed = cmd_report_send(context, args(true));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(json::parse(failed.json),
            (json{{"kind", "server"},
                  {"message", "The Quorvel server couldn't take the report (db down)."}}));
  auto sent = report_cache().find("It froze\x01\x01true");
  ASSERT_TRUE(sent);

  Answer saved = cmd_report_save(context, args(true));
  ASSERT_TRUE(saved.ok) << saved.json;
  fs::path path = *services.paths.desktop() / "Quorvel-report-20240501-125130.zip";
  EXPECT_EQ(json::parse(saved.json),
            (json{{"path", path.string()}, {"email", build::kSupportEmail}}));
  auto cached = report_cache().find("It froze\x01\x01true");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), sent->get());                // no second build
  EXPECT_EQ(testing::read_text(path), (*cached)->zip);  // the very ZIP of the failed send
  for (int i = 0; i < 300 && tools.calls_of("xdg-open").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto opened = tools.calls_of("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["args"], json::array({services.paths.desktop()->string()}));

  backend.function("report-problem", FakeReply::json(R"({"ok":true,"code":"QV-1234"})"));
  Answer ok = cmd_report_send(context, args(true));
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(ok.json, R"({"code":"QV-1234"})");
  EXPECT_FALSE(report_cache().find("It froze\x01\x01true"));
}

TEST_F(ReportCommands, RejectionShapesOfSendAndSave) {
  Answer send = cmd_report_send(context, args(false, "  "));
  EXPECT_EQ(json::parse(send.json),
            (json{{"kind", "bad_input"}, {"message", "Please tell us what happened."}}));
  Answer save = cmd_report_save(context, args(false, "  "));
  EXPECT_EQ(json::parse(save.json), "Please tell us what happened.");

  fs::remove_all(*services.paths.desktop());
  save = cmd_report_save(context, args(false));
  EXPECT_FALSE(save.ok);
  EXPECT_EQ(json::parse(save.json), "Couldn't save to the Desktop: No such file or directory");
  EXPECT_FALSE(fs::exists(*services.paths.desktop()));
}

// "Save report to Desktop" on a full disk says so and leaves no partial report on the Desktop for
// the user to send; the Desktop's other files stay.
TEST_F(ReportCommands, ASaveToAFullDiskLeavesNoReportOnTheDesktop) {
  // Words drawn at random, so the log's compressed copy outgrows the limit.
  std::mt19937 draw(7);
  std::string words;
  while (words.size() < 32 * 1024) {
    for (int letters = 3 + static_cast<int>(draw() % 6); letters > 0; --letters) {
      words += static_cast<char>('a' + draw() % 26);
    }
    words += draw() % 12 == 0 ? '\n' : ' ';
  }
  write_text(manager_logs() / "app.log", words);
  const fs::path desktop = *services.paths.desktop();
  write_text(desktop / "notes.txt", "mine");
  auto status = testing::run_in_child(
      [&] {
        testing::limit_file_size(4096);
        Answer saved = cmd_report_save(context, args(true));
        return !saved.ok && json::parse(saved.json) == "Couldn't write the file: File too large"
                   ? 0
                   : 2;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::tree_of(desktop), (std::map<std::string, std::string>{{"notes.txt", "mine"}}));
}

// Each version only while its own bundle is in the plug-ins folder.
TEST_F(ReportCommands, VersionsComeFromTheStatePreferringProInPlace) {
  testing::record_state(services.paths, AppState{"1.0.0", "2.0.0", std::nullopt, std::nullopt});
  ReportVersions versions = report_versions(manager, services);
  EXPECT_EQ(versions.manager_version, "0.1.24");
  EXPECT_EQ(versions.plugin_version, "2.0.0");
  EXPECT_FALSE(versions.runtime_version);
  fs::remove_all(ofx_plugins_dir(services.paths) / "QuorvelPro.ofx.bundle");
  EXPECT_EQ(report_versions(manager, services).plugin_version, "1.0.0");
  fs::remove_all(ofx_plugins_dir(services.paths) / "Quorvel.ofx.bundle");
  EXPECT_FALSE(report_versions(manager, services).plugin_version);
}

}  // namespace
}  // namespace quorvel
