#include "report/report_build.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;
using testing::write_text;

const char* kUntick = " Untick \"Include diagnostic info\" and try again.";

class ReportBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    services.paths = dir.paths();
    services.clock = fixed_clock(1'700'000'000);
    versions.manager_version = "0.1.24";
    versions.models_version = "m2";
    options.limits = {30s, 30s, 30s};  // the fakes are Python; a loaded machine starts them slowly
    tools.set_stdout("sw_vers",
                     "ProductName:\tmacOS\nProductVersion:\t14.5\nBuildVersion:\t23F79\n");
    // The slot keeps the last report for the whole process: an earlier test's report of the same
    // text would be answered in place of this test's build.
    report_cache().clear();
  }
  Result<SharedReport> build(std::string_view message, std::string_view email, bool diagnostics) {
    return build_report(services, versions, message, email, diagnostics, options);
  }

  TempDir dir;
  FakeTools tools{dir.path(), {"sw_vers", "system_profiler", "defaults"}};
  Services services;
  ReportVersions versions;
  ReportBuildOptions options;
};

TEST_F(ReportBuild, MessageAndEmailChecks) {
  const std::string at254 = std::string(250, 'a') + "@b.c";
  struct Case {
    std::string message, email;
    const char* error;  // nullptr: passes
  } cases[] = {
      {" \n\t\u3000", "", "Please tell us what happened."},
      {"ok", at254, nullptr},
      {"ok", at254 + "d", "That email address doesn't look right. Fix it or clear it."},
      {"ok", "a b@c", "That email address doesn't look right. Fix it or clear it."},
      {"ok", "a\t@c", "That email address doesn't look right. Fix it or clear it."},
      {"ok", "a\u00A0@c", "That email address doesn't look right. Fix it or clear it."},
      {"ok", "nobody.example", "That email address doesn't look right. Fix it or clear it."},
      {"ok", "  me@x  ", nullptr},
      {"ok", "@", nullptr},
      {"", "bad", "Please tell us what happened."},  // the message is checked first
  };
  for (const auto& c : cases) {
    auto report = build(c.message, c.email, false);
    if (c.error) {
      ASSERT_FALSE(report) << c.email;
      EXPECT_EQ(report.error(), (Error{"bad_input", c.error}));
    } else {
      EXPECT_TRUE(report) << c.email;
    }
  }
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(ReportBuild, FieldsWithoutDiagnosticsAndTheMessageCut) {
  std::string long_message = "  " + std::string(9'999, 'x') + "\u00E9\u00E9 \n";
  auto report = build(long_message, " me@x ", false);
  ASSERT_TRUE(report);
  const auto& fields = (*report)->fields;
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].second, std::string(9'999, 'x') + "\u00E9");
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"email", "me@x"}));
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"source", "manager"}));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"plugin_version", ""}));
  EXPECT_EQ(fields[6], (std::pair<std::string, std::string>{"models_version", "m2"}));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(ReportBuild, CacheAnswersTheSameReportUntilTheKeyChanges) {
  auto first = build("it broke", "", true);
  ASSERT_TRUE(first);
  size_t calls = tools.calls().size();
  EXPECT_EQ(calls, 2u);  // sw_vers, system_profiler; no Resolve app to ask
  auto again = build(" it broke\n", "", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(tools.calls().size(), calls);
  auto other = build("it broke", "", false);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  report_cache().clear();
  EXPECT_NE(build("it broke", "", true)->get(), first->get());
}

TEST_F(ReportBuild, ComputerDescription) {
  tools.set_stdout("sw_vers", "ProductName: macOS\nProductVersion: 14.5\n");
  tools.set_stdout("system_profiler",
                   "Graphics/Displays:\n    Metal Support: Metal 3\n"
                   "    Apple M2:\n      Chipset Model: Apple M2\n      Metal Support: Metal 3\n"
                   "      VRAM (Dynamic, Max): 8 GB\n"
                   "    Radeon:\n      Chipset Model: AMD Radeon Pro 5500M\n"
                   "      VRAM (Total): 4 GB\n      Metal Family: Supported\n");
  // Only the Studio app is there; the plain one lacks its Info.plist.
  fs::path studio =
      services.paths.system("/Applications/DaVinci Resolve Studio/DaVinci Resolve.app");
  write_text(studio / "Contents/Info.plist", "<plist/>");
  tools.set_stdout("defaults", " 19.0.1 \n");
  auto report = build("x", "", true);
  ASSERT_TRUE(report);
  const auto& fields = (*report)->fields;
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[7].second, "macOS 14.5 ()");
  EXPECT_EQ(fields[8].second,
            "Apple M2, Metal 3, VRAM 8 GB; AMD Radeon Pro 5500M, VRAM 4 GB, Supported");
  EXPECT_EQ(fields[9].second, "19.0.1");
  auto defaults = tools.calls_of("defaults");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0]["args"], nlohmann::json::array({"read", (studio / "Contents/Info").string(),
                                                        "CFBundleShortVersionString"}));
}

TEST_F(ReportBuild, MissingToolsGiveTheFallbacks) {
  tools.remove("sw_vers");
  tools.remove("system_profiler");
  auto report = build("x", "", true);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)->fields[7].second, "macOS");
  EXPECT_EQ((*report)->fields[8].second, "");
}

TEST_F(ReportBuild, AToolThatNeverEndsIsKilledAndItsOutputKept) {
  // A plain shell script, so it has printed long before its limit even on a loaded machine.
  fs::remove(tools.bin() / "sw_vers");
  write_text(tools.bin() / "sw_vers",
             "#!/bin/sh\necho 'ProductName: macOS'; echo 'ProductVersion: 15.0'; exec sleep 60\n");
  fs::permissions(tools.bin() / "sw_vers", fs::perms::owner_all);
  options.limits.os = 2s;
  auto started = std::chrono::steady_clock::now();
  auto report = build("x", "", true);
  ASSERT_TRUE(report);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ((*report)->fields[7].second, "macOS 15.0 ()");
}

TEST_F(ReportBuild, SizeCapHalvesTheLimitThenGivesUp) {
  fs::path logs = *services.paths.home / "Library/Logs/Quorvel";
  std::string noise;
  for (uint32_t i = 0, x = 7; i < 200'000; ++i)
    noise += static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
  write_text(logs / "app.log", noise);
  options.first_file_limit = 64 * 1024;
  options.smallest_file_limit = 16 * 1024;
  options.size_cap = 30 * 1024;  // fits at 32 KiB per file: 64 -> 32
  auto fits = build("x", "", true);
  ASSERT_TRUE(fits);
  EXPECT_LE((*fits)->zip.size(), options.size_cap);
  EXPECT_GT((*fits)->zip.size(), 10u * 1024);

  options.size_cap = 4 * 1024;
  auto too_big = build("y", "", true);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            (Error{"build", std::string("The diagnostic files are too large to send.") + kUntick}));
}

// Logs that barely compress: each try over the cap stops early, and the report that comes out is
// the one the halving gives, a whole ZIP within the cap holding every log.
TEST_F(ReportBuild, IncompressibleLogsGiveTheFittingZipWithEveryLog) {
  ReportInput input;
  input.manager_version = "0.1.24";
  input.message_txt = "Quorvel problem report\r\n";
  fs::path logs = *services.paths.home / "Library/Logs/Quorvel";
  uint32_t x = 7;
  for (int i = 0; i < 6; ++i) {
    std::string text;
    while (text.size() < 80 * 1024) {
      for (int c = 0; c < 79; ++c)
        text += "0123456789abcdef "[(x = x * 1103515245u + 12345u) >> 16 & 15];
      text += '\n';
    }
    fs::path path = logs / ("app" + std::to_string(i) + ".log");
    write_text(path, text);
    input.files.push_back({"quorvel_logs/app" + std::to_string(i) + ".log", path, text.size()});
  }
  options.first_file_limit = 64 * 1024;
  options.smallest_file_limit = 4 * 1024;
  options.size_cap = 80 * 1024;
  std::vector<std::pair<uint64_t, uint64_t>> tries;  // per-file limit, bytes built
  options.on_try = [&](uint64_t limit, uint64_t built) { tries.emplace_back(limit, built); };
  auto zip = build_capped_report_zip(input, services.paths, services.clock, options);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_LE(zip->size(), options.size_cap);

  // The two tries over the cap stopped within it, after two or more logs, where whole they would
  // have grown to nearly three times and nearly one and a half times the cap.
  ASSERT_EQ(tries.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tries[i].first, (64u * 1024) >> i);
    EXPECT_LE(tries[i].second, options.size_cap) << tries[i].first;
    EXPECT_GT(tries[i].second, options.size_cap / 2) << tries[i].first;
  }
  EXPECT_EQ(tries[2], (std::pair<uint64_t, uint64_t>(16 * 1024, zip->size())));

  // 64 and 32 KiB per file are too much; at 16 KiB it fits, byte for byte as a build without a cap.
  auto at = [&](uint64_t limit) {
    return build_report_zip(input, limit, services.paths, services.clock).value();
  };
  EXPECT_GT(at(32 * 1024).size(), options.size_cap);
  EXPECT_EQ(*zip, at(16 * 1024));

  write_text(dir / "report.zip", *zip);
  ProcessSpec check;
  check.argv = {"python3", "-c",
                "import sys, zipfile\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "assert z.testzip() is None\n"
                "print(' '.join(z.namelist()))\n",
                (dir / "report.zip").string()};
  auto listed = run_process(check);
  ASSERT_TRUE(listed && listed->succeeded());
  EXPECT_EQ(
      listed->out,
      "info.json message.txt quorvel_logs/app0.log quorvel_logs/app1.log quorvel_logs/app2.log "
      "quorvel_logs/app3.log quorvel_logs/app4.log quorvel_logs/app5.log\n");
}

}  // namespace
}  // namespace quorvel
