#include "report/report_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/text.h"
#include "support/case_table.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_text;

// Python's zipfile reads the archive back: every entry's header fields and content, and whether
// the archive tests clean.
const char* kReadBack = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([{"name": i.filename, "method": i.compress_type, "time": list(i.date_time),
  "attr": i.external_attr, "system": i.create_system, "extra": i.extra.hex(),
  "data": z.read(i).decode("utf-8")} for i in z.infolist()]))
)";

json read_back(const fs::path& zip) {
  ProcessSpec spec;
  spec.argv = {"python3", "-c", kReadBack, zip.string()};
  auto out = run_process(spec);
  EXPECT_TRUE(out && out->succeeded()) << (out ? out->err : out.error().message);
  return json::parse(out->out);
}

class ReportZip : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = dir.paths();
    input.manager_version = "0.1.24";
    input.plugin_version = "1.4.0";
    input.os = "macOS 14.5 (23F79)";
    input.message_txt =
        "Quorvel problem report\r\nsecret eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3.sig\r\n";
  }
  LogFileEntry log(const std::string& zip_name, const std::string& content) {
    fs::path path = dir / "logs" / zip_name;
    write_text(path, content);
    return {zip_name, path, content.size()};
  }
  std::string build(uint64_t limit = 1 << 20, unsigned workers = 0) {
    auto zip = build_report_zip(input, limit, paths, fixed_clock(1'700'000'000), workers);
    EXPECT_TRUE(zip) << (zip ? "" : zip.error().message);
    return zip ? *zip : "";
  }
  json entries(const std::string& zip) {
    fs::path file = dir / "report.zip";
    write_text(file, zip);
    return read_back(file);
  }

  TempDir dir;
  Paths paths;
  ReportInput input;
};

TEST_F(ReportZip, EntriesOrderHeadersAndContent) {
  input.files = {log("quorvel_logs/app.log", "start\nAuthorization: Bearer abcdefghijklmnop\n"),
                 log("quorvel_logs/gone.log", "x"),
                 log("resolve_logs/davinci_resolve.log", "QV-AB12-CD34-EF56 in use\n")};
  fs::remove(input.files[1].path);  // removed after collection: neither listed nor packed
  json got = entries(build());

  std::vector<std::string> names;
  for (const auto& e : got) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["method"], 8);
    EXPECT_EQ(e["time"], json::array({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e["attr"], 0100644u << 16);
    EXPECT_EQ(e["system"], 3);
    EXPECT_EQ(e["extra"], "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"info.json", "message.txt", "quorvel_logs/app.log",
                                             "resolve_logs/davinci_resolve.log"}));
  EXPECT_EQ(got[0]["data"],
            "{\n"
            "  \"arch\": \"x86_64\",\n"
            "  \"generated_at_unix\": 1700000000,\n"
            "  \"gpu\": null,\n"
            "  \"included_files\": [\n"
            "    \"quorvel_logs/app.log\",\n"
            "    \"resolve_logs/davinci_resolve.log\"\n"
            "  ],\n"
            "  \"manager_version\": \"0.1.24\",\n"
            "  \"models_version\": null,\n"
            "  \"os\": \"macOS 14.5 (23F79)\",\n"
            "  \"plugin_version\": \"1.4.0\",\n"
            "  \"resolve_version\": null,\n"
            "  \"runtime_version\": null,\n"
            "  \"schema\": 1\n"
            "}");
  EXPECT_EQ(got[1]["data"], input.message_txt);  // the user's own text is never blanked
  EXPECT_EQ(got[2]["data"], "start\nAuthorization: Bearer [removed: token]\n");
  EXPECT_EQ(got[3]["data"], "[removed: licence key] in use\n");
}

TEST_F(ReportZip, TwoBuildsAreIdenticalWhateverTheWorkers) {
  for (int i = 0; i < 9; ++i) {
    std::string text;
    for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line * i) + " ok\n";
    input.files.push_back(log("quorvel_logs/app" + std::to_string(i) + ".log", text));
  }
  std::string first = build(4096, 1);
  EXPECT_EQ(build(4096, 4), first);
  EXPECT_EQ(build(4096, 0), first);
  EXPECT_EQ(entries(first).size(), 11u);
}

TEST_F(ReportZip, EmptySelectionHoldsInfoAndMessageOnly) {
  json got = entries(build());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0]["data"].get<std::string>().find("\"included_files\": [],"), std::string::npos);
}

TEST_F(ReportZip, SecondFilterDuplicatesAndExcludedFolder) {
  fs::path excluded = paths.root / "Library/Application Support/Quorvel/logs/x.log";
  write_text(excluded, "x");
  input.files = {log("quorvel_logs/a.log", "first"),
                 {"quorvel_logs/a.log", dir / "logs/second.log", 6},  // same name: only the first
                 log("key_logs/b.log", "x"),  // the label makes it sensitive
                 log("message.txt", "x"),
                 {"quorvel_logs/x.log", excluded, 1}};
  json got = entries(build());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["data"], "first");
}

// What stands at a collected log's name when the report is built may be no log any more: a FIFO,
// a folder, a link, or nothing. It is neither packed nor listed in info.json, and the list the
// preview shows (report_log_entries) names just what the ZIP holds.
TEST_F(ReportZip, ALogThatCannotBeOpenedIsNeitherListedNorPacked) {
  input.files = {log("quorvel_logs/a.log", "a\n"),    log("quorvel_logs/fifo.log", "x"),
                 log("quorvel_logs/folder.log", "x"), log("quorvel_logs/gone.log", "x"),
                 log("quorvel_logs/link.log", "x"),   log("quorvel_logs/z.log", "z\n")};
  for (const auto& file : input.files) {
    std::string name = file.path.filename().string();
    if (name == "a.log" || name == "z.log") continue;
    fs::remove(file.path);
    if (name == "fifo.log") {
      ASSERT_EQ(::mkfifo(file.path.c_str(), 0600), 0);
    }
    if (name == "folder.log") fs::create_directory(file.path);
    if (name == "link.log") fs::create_symlink(input.files[0].path, file.path);
  }
  const std::vector<std::string> logs = {"quorvel_logs/a.log", "quorvel_logs/z.log"};

  json got = entries(build());
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"info.json", "message.txt", logs[0], logs[1]}));
  EXPECT_EQ(json::parse(got[0]["data"].get<std::string>())["included_files"], json(logs));
  std::vector<std::string> listed;
  for (const auto& entry : report_log_entries(input.files, log_folders(paths).excluded)) {
    listed.push_back(entry.zip_name);
  }
  EXPECT_EQ(listed, logs);
}

// A name that is not UTF-8 shows its bad bytes as U+FFFD: a file named with U+FFFD itself keeps
// the name, twins that only look like it are numbered rather than dropped, and the same file
// listed twice still goes in once.
TEST_F(ReportZip, NamesThatAreNotUtf8AreNumberedNotDropped) {
  auto listed = [&](const std::string& file, const std::string& content) -> LogFileEntry {
    fs::path path = dir / "raw" / file;
    write_text(path, content);
    return {"quorvel_logs/" + lossy_utf8(file), path, content.size()};
  };
  LogFileEntry ff = listed("\xff.log", "ff\n");
  input.files = {ff, listed("\xef\xbf\xbd.log", "named so\n"), ff, listed("\xfe.log", "fe\n")};
  json got = entries(build());
  const std::vector<std::string> names = {"quorvel_logs/\uFFFD (2).log", "quorvel_logs/\uFFFD.log",
                                          "quorvel_logs/\uFFFD (3).log"};
  const std::vector<std::string> contents = {"ff\n", "named so\n", "fe\n"};
  ASSERT_EQ(got.size(), 2 + names.size());
  EXPECT_EQ(json::parse(got[0]["data"].get<std::string>())["included_files"], json(names));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(got[2 + i]["name"], names[i]);
    EXPECT_EQ(got[2 + i]["data"], contents[i]);
  }
}

TEST_F(ReportZip, LongLogsKeepTheirEndFromALineStartWithANote) {
  input.files = {log("quorvel_logs/exact.log", "0123456789"),
                 log("quorvel_logs/over.log", "ab\ncdefghijk"),
                 log("quorvel_logs/noline.log", "abcdefghijk"), log("quorvel_logs/empty.log", "")};
  json got = entries(build(10));
  EXPECT_EQ(got[2]["data"], "0123456789");
  EXPECT_EQ(
      got[3]["data"],
      "[Quorvel report: this file was 12 bytes; only the last part is included]\r\ncdefghijk");
  EXPECT_EQ(
      got[4]["data"],
      "[Quorvel report: this file was 11 bytes; only the last part is included]\r\nbcdefghijk");
  EXPECT_EQ(got[5]["data"], "");
}

TEST_F(ReportZip, InvalidUtf8InALogBecomesReplacementCharacters) {
  input.files = {log("quorvel_logs/bin.log", "ok \xFF\xC3 end")};
  EXPECT_EQ(entries(build())[2]["data"], "ok \uFFFD\uFFFD end");
}

TEST_F(ReportZip, LogsReadInPiecesBlankAsTheWholeText) {
  // The logs are read in blocks of 256 KiB and split at line feeds: a bearer value on the line
  // after its word, right at a block's end, and a first line longer than a block.
  const size_t block = 256 * 1024;
  std::string word = "Authorization: Bearer\n";
  std::string filler;
  while (filler.size() + 80 < block - word.size()) filler += std::string(79, 'f') + "\n";
  filler += std::string(block - word.size() - filler.size() - 1, 'g') + "\n";
  std::string split = filler + word + "abcdefghijklmnop\nend\n";
  std::string long_first = "head\n" + std::string(block + 1000, 'L') + "\nQV-AB12-CD34-EF56.\n";
  input.files = {log("quorvel_logs/split.log", split), log("quorvel_logs/long.log", long_first)};
  json got = entries(build(long_first.size() - 2));
  EXPECT_EQ(got[2]["data"], filler + word + "[removed: token]\nend\n");
  EXPECT_TRUE(got[3]["data"] == shortened_note(long_first.size()) + std::string(block + 1000, 'L') +
                                    "\n[removed: licence key].\n");
}

TEST_F(ReportZip, ACapStopsTheBuildOnlyWhenTheArchiveWouldPassIt) {
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (uint32_t line = 0, x = i + 1u; line < 3000; ++line) {
      text += std::to_string(x = x * 1103515245u + 12345u) + " " + std::to_string(line) + "\n";
    }
    input.files.push_back(log("quorvel_logs/app" + std::to_string(i) + ".log", text));
  }
  std::string whole = build();
  auto at_cap =
      build_report_zip(input, 1 << 20, paths, fixed_clock(1'700'000'000), 0, whole.size());
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(*at_cap, whole);
  for (uint64_t cap : {whole.size() - 1, whole.size() / 2, uint64_t{100}}) {
    auto over = build_report_zip(input, 1 << 20, paths, fixed_clock(1'700'000'000), 0, cap);
    ASSERT_FALSE(over) << cap;
    EXPECT_EQ(over.error().code, kZipOverCap) << cap;
  }
}

// Log file names go through the same blanking as log lines; the entries keep their extension and
// stay unique.
struct NameCase {
  std::string name;
  std::vector<std::string> collected;
  std::vector<std::string> expected;  // the entries and included_files
};

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"Token", {"quorvel_logs/" + kJwt + ".log"}, {"quorvel_logs/[removed token].log"}},
      // Header and payload only: the extension makes the third part of the token shape.
      {"TokenThatTakesInTheExtension",
       {"quorvel_logs/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.log"},
       {"quorvel_logs/[removed token].log"}},
      {"TokenWithARotationNumber",
       {"quorvel_logs_3/" + kJwt + ".log.12"},
       {"quorvel_logs_3/[removed token].log.12"}},
      {"BearerValue",
       {"quorvel_logs/Bearer abcdefghijklmnop.log"},
       {"quorvel_logs/Bearer [removed token].log"}},
      {"LicenceKey",
       {"quorvel_logs/QV-AB12-CD34-EF56.log", "quorvel_logs/user qv-ab12-cd34-ef56.log.2"},
       {"quorvel_logs/[removed licence key].log", "quorvel_logs/user [removed licence key].log.2"}},
      {"TwoThatBlankAlikeAreNumbered",
       {"quorvel_logs/" + kJwt + ".log", "quorvel_logs/app.log",
        "quorvel_logs/" + kJwt.substr(0, 60) + ".log",
        "quorvel_logs/" + kJwt.substr(0, 50) + ".log", "quorvel_logs_2/" + kJwt + ".log"},
       {"quorvel_logs/[removed token].log", "quorvel_logs/app.log",
        "quorvel_logs/[removed token] (2).log", "quorvel_logs/[removed token] (3).log",
        "quorvel_logs_2/[removed token].log"}},
      {"OrdinaryNamesUnchanged",
       {"quorvel_logs/app.log", "quorvel_logs/eyJ.short.log", "resolve_logs/davinci_resolve.log.7",
        "resolve_logs/ResolveDebug.txt"},
       {"quorvel_logs/app.log", "quorvel_logs/eyJ.short.log", "resolve_logs/davinci_resolve.log.7",
        "resolve_logs/ResolveDebug.txt"}},
  };
  return cases;
}

class ReportZipNames : public ReportZip, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReportZipNames, BlankedUniqueAndListed) {
  const NameCase& c = name_cases()[GetParam()];
  std::vector<std::string> contents;
  for (const auto& zip_name : c.collected) {
    contents.push_back("line of " + std::to_string(contents.size()) + "\n");
    fs::path path =
        dir / "logs" / std::to_string(contents.size()) / zip_name.substr(zip_name.find('/') + 1);
    write_text(path, contents.back());
    input.files.push_back({zip_name, path, contents.back().size()});
  }
  json got = entries(build());
  ASSERT_EQ(got.size(), 2 + c.expected.size());
  json info = json::parse(got[0]["data"].get<std::string>());
  EXPECT_EQ(info["included_files"], json(c.expected));
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(got[2 + i]["name"], c.expected[i]);
    EXPECT_EQ(got[2 + i]["data"], contents[i]);
  }
}

QUORVEL_CASE_TABLE(ReportZipNames, name_cases);

TEST(ReadFileTail, RefusesALinkAndAFolder) {
  TempDir dir;
  write_text(dir / "real.log", "secret");
  fs::create_symlink(dir / "real.log", dir / "link.log");
  EXPECT_FALSE(read_file_tail(dir / "link.log", 100));
  EXPECT_FALSE(read_file_tail(dir.path(), 100));
  ASSERT_TRUE(read_file_tail(dir / "real.log", 100));
  EXPECT_EQ(read_file_tail(dir / "real.log", 100)->bytes, "secret");
}

}  // namespace
}  // namespace quorvel
