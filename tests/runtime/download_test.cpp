/*
 * Tests download_runtime_parts, which fetches a runtime archive into a download folder beneath
 * job.base, either as numbered parts or from one address. It checks each part's and the whole
 * archive's SHA-256 and resumes from part files an earlier run left. PartsFixture serves random
 * bytes through a RangeServer whose faults are scripted per path. It records every pause the retry
 * loop asks for instead of sleeping, and collects each progress text. Table tests run one fault or
 * planted file per row; the rest cover retry counts, kills, the single-address cap, offer checks,
 * progress text and small helpers.
 */
#include "runtime/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "runtime/runtime_store.h"
#include "support/case_table.h"
#include "support/child_deadline.h"
#include "support/fake_tools.h"
#include "support/range_server.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::RangeServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Only the low byte of each mt19937 value is kept; a fixed seed gives the same bytes on every
  // run.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Every regular file below `root` with its content; anything else by its name alone.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // Symlinks are recorded with empty content, so a link pointing outside is never read through.
    files[name] = entry.is_regular_file() && !entry.is_symlink() ? read_text(entry.path()) : "";
  }
  return files;
}

// A runtime archive served in parts by a misbehaving server, and a job that fetches it.
struct PartsFixture {
  TempDir dir;
  RangeServer server;
  Services services;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> texts;
  std::string archive;
  DownloadJob job;
  DownloadLimits limits;

  // The default parts are 60000, 60000 and 50000 bytes, 170000 in all.
  explicit PartsFixture(std::vector<size_t> sizes = {60'000, 60'000, 50'000}) {
    services.http.functions_base_url = server.origin() + "/functions/v1";
    services.http.user_agent = "QuorvelManager/9.9.9";
    // Pauses are only recorded, so retries run at once and tests can check their lengths.
    services.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    size_t total = 0;
    for (size_t size : sizes) total += size;
    archive = random_bytes(total, 7);
    job.base = dir / "runtime";
    fs::create_directories(job.base);  // the install makes the runtime folder first
    job.label = "1.2.0";
    job.reporter = [this](std::string_view, std::string_view text) { texts.emplace_back(text); };
    // The offer carries the whole archive's hash and, in each part entry, that part's own hash.
    job.offer.sha256 = sha256_hex(archive);
    job.offer.version = "1.2.0";
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string piece = archive.substr(at, sizes[i]);
      at += sizes[i];
      std::string path = "/part-" + std::to_string(i + 1);
      server.put(path, piece);
      // Parts are numbered from 1, served at /part-1 onward and named runtime.zip.000 onward.
      job.offer.parts.push_back({static_cast<uint32_t>(i + 1), "runtime.zip.00" + std::to_string(i),
                                 server.url(path), piece.size(), sha256_hex(piece)});
    }
    job.total_bytes = total;
    job.total_parts = sizes.size();
    // A 300 ms stall limit makes stalled attempts end quickly.
    limits.stall_timeout = 300ms;
    limits.connect_timeout = 2s;
  }

  std::string part_content(size_t i) const {
    size_t at = 0;
    // A part's offset is the sum of the sizes before it; with the defaults, index 1 starts at
    // 60000.
    for (size_t k = 0; k < i; ++k) at += job.offer.parts[k].size;
    return archive.substr(at, job.offer.parts[i].size);
  }
  void script(size_t part, std::vector<Fault> faults) {
    // Part numbers are 1-based, as in the server paths. Each fault answers one successive request,
    // and requests after the last fault are served cleanly.
    server.put("/part-" + std::to_string(part), part_content(part - 1), std::move(faults));
  }
  void use_single_address() {
    server.put("/whole", archive);
    // Emptying the parts list makes the job take the single download_url path.
    job.offer.parts.clear();
    job.offer.download_url = server.url("/whole");
    job.total_parts = 1;
  }
  // The label decides the folder, e.g. runtime/.download-1.2.0.
  fs::path parts_folder() const { return job.base / (".download-" + job.label); }
  fs::path part_file(size_t i) const { return parts_folder() / part_file_name(i); }
  // Where the archive lands: in the download folder, beside the folder's mark.
  fs::path target() const { return parts_folder() / kArchiveName; }
  // The download folder as an earlier run of this program made it.
  void make_own_folder() const { write_text(parts_folder() / kDownloadMarkName, ""); }
  // What a download that succeeded leaves: the mark and the archive, no part.
  std::set<std::string> left_in_folder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(parts_folder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static std::set<std::string> archive_alone() { return {kDownloadMarkName, kArchiveName}; }
  DownloadResult run() { return download_runtime_parts(services, job, limits); }
  std::vector<std::optional<std::string>> ranges_of(const std::string& path) const {
    // One entry per request to path, in order; nullopt for a request without a Range header.
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : server.requests()) {
      if (request.path == path) ranges.push_back(request.range);
    }
    return ranges;
  }
};

// One table: each row misbehaves on one part; the download must still end with the file whole,
// the work folder gone, and no more bytes served than the file plus what had to be thrown away.
struct FaultCase {
  const char* name;
  size_t part;
  std::vector<Fault> script;
  uint64_t thrown_away;                            // bytes the downloader had to discard
  std::vector<std::optional<std::string>> ranges;  // the Range headers the part's requests carry
  // When true, the first run ends refused and only a second run completes.
  bool refused_first = false;
};

// The case's name, not its bytes, in test listings and failures.
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, EndsWithTheWholeFileAndResumesWhatItHas) {
  const FaultCase& row = GetParam();
  PartsFixture fixture;
  fixture.script(row.part, row.script);

  auto result = fixture.run();
  // A refusal such as 403 ends the job without retrying but keeps finished parts for the next run.
  if (row.refused_first) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.failure().is_refused());
    EXPECT_TRUE(fs::exists(fixture.part_file(1))) << "finished parts are kept";
    result = fixture.run();
  }
  ASSERT_TRUE(result) << result.failure().message;
  EXPECT_EQ(result.archive(), fixture.target());
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
  EXPECT_EQ(fixture.left_in_folder(), PartsFixture::archive_alone());
  // Bytes served may exceed the archive only by the row's discarded amount, so finished bytes are
  // never fetched twice.
  EXPECT_LE(fixture.server.bytes_served(), fixture.archive.size() + row.thrown_away);
  EXPECT_EQ(fixture.ranges_of("/part-" + std::to_string(row.part)), row.ranges);
  for (const auto& request : fixture.server.requests()) {
    EXPECT_EQ(request.user_agent, "QuorvelManager/9.9.9");
  }
}

// The resume header after a drop or stall at byte 30000 of a part.
const std::string kResume30k = "bytes=30000-";
// In flipped_byte, part 3 (50000 bytes) arrives damaged and is fetched whole again, so 50000 bytes
// are thrown away. In status_416, the resume after 30000 bytes gets 416; those bytes are dropped
// and a third plain request fetches the part.
INSTANTIATE_TEST_SUITE_P(
    Downloads, FaultTable,
    ::testing::Values(
        FaultCase{"clean", 2, {}, 0, {std::nullopt}},
        FaultCase{"drop", 2, {Fault::drop_after(30'000)}, 0, {std::nullopt, kResume30k}},
        // A head slower than the stall limit is a stalled attempt; the next one gets the part.
        FaultCase{"slow_head", 3, {Fault::slow_head(1'500)}, 0, {std::nullopt, std::nullopt}},
        FaultCase{"stall", 1, {Fault::stall_after(30'000)}, 0, {std::nullopt, kResume30k}},
        FaultCase{"flipped_byte", 3, {Fault::flip_byte(100)}, 50'000, {std::nullopt, std::nullopt}},
        FaultCase{"extra_byte", 2, {Fault::extra_byte()}, 60'000, {std::nullopt, std::nullopt}},
        FaultCase{"status_416",
                  2,
                  {Fault::drop_after(30'000), Fault::answer(416)},
                  30'000,
                  {std::nullopt, kResume30k, std::nullopt}},
        FaultCase{"status_500",
                  1,
                  {Fault::answer(500), Fault::answer(500)},
                  0,
                  {std::nullopt, std::nullopt, std::nullopt}},
        FaultCase{"status_403", 2, {Fault::answer(403)}, 0, {std::nullopt, std::nullopt}, true},
        FaultCase{"range_ignored",
                  2,
                  {Fault::drop_after(30'000), Fault::ignore_range()},
                  30'000,
                  {std::nullopt, kResume30k}},
        FaultCase{"wrong_offset",
                  2,
                  {Fault::drop_after(30'000), Fault::wrong_offset(100)},
                  30'000,
                  {std::nullopt, kResume30k, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Download, AttemptsAreFourWithGrowingPausesAndTheLastErrorCounts) {
  PartsFixture fixture;
  // Four stalls at byte 0 use all four attempts; three pauses fall between them.
  fixture.script(2, {Fault::stall_after(0), Fault::stall_after(0), Fault::stall_after(0),
                     Fault::stall_after(0)});
  auto result = fixture.run();
  ASSERT_FALSE(result);
  // The message gives the last attempt's error and the number of attempts.
  EXPECT_EQ(result.failure(), DownloadFailure::failed("the download stalled - tried 4 times"));
  EXPECT_EQ(fixture.pauses, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  // Part 1 finished before part 2 failed and is kept.
  EXPECT_TRUE(fs::exists(fixture.part_file(1)));
  EXPECT_FALSE(fs::exists(fixture.target()));
}

TEST(Download, ErrorStatusesAreNeverWrittenIntoAPart) {
  PartsFixture fixture;
  fixture.script(1,
                 {Fault::answer(500), Fault::answer(500), Fault::answer(500), Fault::answer(500)});
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().message, "the download server answered 500 - tried 4 times");
  // No part file for part 1 exists, so no 500 body was saved as part data.
  EXPECT_FALSE(fs::exists(fixture.part_file(1)));
}

TEST(Download, ACompleteTargetIsKeptWithoutARequest) {
  PartsFixture fixture;
  // The mark makes the folder count as this program's, so the archive already in it is checked and
  // kept.
  fixture.make_own_folder();
  write_text(fixture.target(), fixture.archive);
  ASSERT_TRUE(fixture.run());
  EXPECT_TRUE(fixture.server.requests().empty());
  // A single text at 100%; 170000 bytes shows as 0 MB.
  EXPECT_EQ(fixture.texts,
            (std::vector<std::string>{
                "Downloading the Quorvel runtime for Ombrine… 100% of 0 MB (part 3 of 3)"}));
}

TEST(Download, APartOfTheRightLengthButWrongContentIsFetchedWholeAfterAPause) {
  PartsFixture fixture;
  // A full-length part with the wrong content fails its hash and is discarded. After one 2 s pause
  // it is fetched again without Range.
  write_text(fixture.part_file(2), std::string(60'000, 'x'));
  ASSERT_TRUE(fixture.run());
  EXPECT_EQ(fixture.pauses, (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(fixture.ranges_of("/part-2"), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(Download, APartFileLongerThanThePartIsFetchedWholeInTheSameAttempt) {
  PartsFixture fixture;
  // A part file longer than its part cannot be resumed, so it is dropped and fetched whole without
  // a pause.
  write_text(fixture.part_file(1), std::string(70'000, 'x'));
  ASSERT_TRUE(fixture.run());
  EXPECT_TRUE(fixture.pauses.empty());
  EXPECT_EQ(fixture.ranges_of("/part-1"), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(Download, FinishedPartsOfAnEarlierRunAreNotFetchedAgain) {
  PartsFixture fixture;
  // A complete part 1 passes its hash and is not requested; part 2 resumes from its 10000 bytes.
  write_text(fixture.part_file(1), fixture.part_content(0));
  write_text(fixture.part_file(2), fixture.part_content(1).substr(0, 10'000));
  ASSERT_TRUE(fixture.run());
  EXPECT_TRUE(fixture.ranges_of("/part-1").empty());
  EXPECT_EQ(fixture.ranges_of("/part-2"),
            (std::vector<std::optional<std::string>>{"bytes=10000-"}));
}

TEST(Download, AWrongWholeChecksumRemovesTheTargetAndTheParts) {
  PartsFixture fixture;
  // A well-formed hash the archive does not match.
  fixture.job.offer.sha256 = std::string(64, 'a');
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().message,
            "the downloaded runtime failed its checksum (the file was damaged on the way) - try "
            "again");
  EXPECT_FALSE(fs::exists(fixture.target()));
  // A failed whole-archive check removes the entire parts folder, not only the target.
  EXPECT_FALSE(fs::exists(fixture.parts_folder()));
}

TEST(Download, AnUnusableListFetchesNothing) {
  PartsFixture fixture;
  // Index 3 after index 1 fails the order check before any folder is made or request sent.
  fixture.job.offer.parts[1].index = 3;
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().message,
            "the server's download list is unusable (parts out of order)");
  EXPECT_TRUE(fixture.server.requests().empty());
  EXPECT_FALSE(fs::exists(fixture.parts_folder()));
}

TEST(Download, APartsFolderThatCannotBeMadeIsNamed) {
  PartsFixture fixture;
  fs::remove(fixture.job.base);
  // A file where base should be makes creating the parts folder fail; the message gives the path,
  // then the error in parentheses.
  write_text(fixture.job.base, "a file where the runtime folder goes");
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.failure().message.starts_with("could not create " +
                                                   fixture.parts_folder().string() + " ("))
      << result.failure().message;
}

// Inside the download folder everything is the download's own: a folder at the archive's name
// gives way to the archive.
TEST(Download, AFolderAtTheArchivesNameInsideTheDownloadFolderGivesWay) {
  PartsFixture fixture;
  fixture.make_own_folder();
  // Writing a file inside target() makes the archive's name a directory.
  write_text(fixture.target() / "leftover", "x");
  auto result = fixture.run();
  ASSERT_TRUE(result) << result.failure().message;
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
  EXPECT_EQ(fixture.left_in_folder(), PartsFixture::archive_alone());
}

// The archive is put together while the parts arrive; a job that fails leaves the parts folder as
// a later run expects it, with nothing but part files, and the target untouched.
TEST(Download, AFailedJobLeavesOnlyItsPartFiles) {
  PartsFixture fixture;
  // The drop after 30000 bytes is attempt 1, and three 500s use up attempts 2 to 4.
  fixture.script(
      2, {Fault::drop_after(30'000), Fault::answer(500), Fault::answer(500), Fault::answer(500)});
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().message, "the download server answered 500 - tried 4 times");
  // Part 3 was never started, part 2 keeps its first 30000 bytes, and no joined archive is left.
  EXPECT_EQ(snapshot(fixture.parts_folder()),
            (std::map<std::string, std::string>{
                {kDownloadMarkName, ""},
                {"part-001", fixture.part_content(0)},
                {"part-002", fixture.part_content(1).substr(0, 30'000)}}));
  EXPECT_FALSE(fs::exists(fixture.target()));

  // With no faults, the next run resumes part 2 and finishes.
  fixture.script(2, {});
  ASSERT_TRUE(fixture.run());
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
}

// The archive cannot be written (here: a file size limit that the parts stay under): the job
// ends as a failed join, with the parts folder and the target gone. The message names what the
// job downloads: the runtime, or the models.
TEST(Download, AnArchiveThatCannotBeWrittenFailsAsAJoin) {
  struct Row {
    const char* label;
    const char* message;
  };
  const Row rows[] = {
      {"1.2.0", "could not write the runtime (File too large) - is the disk full?"},
      {"models-7", "could not write the AI models (File too large) - is the disk full?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PartsFixture fixture;
    fixture.job.label = row.label;
    // The file-size limit and the ignored SIGXFSZ stay inside a child. Ignoring the signal turns
    // an oversize write into an error instead of killing the process.
    auto answered = testing::run_in_child(
        [&] {
          ::signal(SIGXFSZ, SIG_IGN);
          // 100000 bytes fits each 60000-byte part but not the 170000-byte archive.
          rlimit limit{100'000, 100'000};
          ::setrlimit(RLIMIT_FSIZE, &limit);
          auto result = fixture.run();
          if (result) return 1;
          std::fprintf(stderr, "%s\n", result.failure().message.c_str());
          // Exit 0 only for the expected message, 2 for another failure, 1 for a success.
          return result.failure().message == row.message ? 0 : 2;
        },
        20s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 0);
    EXPECT_FALSE(fs::exists(fixture.parts_folder()));
    EXPECT_FALSE(fs::exists(fixture.target()));
  }
}

TEST(Download, PlainHttpIsRefusedWhenTheConfiguredBaseIsHttps) {
  PartsFixture fixture;
  // With an https base, the fixture's http part links are refused before any request.
  fixture.services.http.functions_base_url = "https://backend.invalid/functions/v1";
  auto result = fixture.run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.failure().message.starts_with("could not reach the download server ("))
      << result.failure().message;
  EXPECT_TRUE(fixture.server.requests().empty());
}

TEST(Download, ProgressIsSentOncePerWholePercentOfTheLine) {
  // Two 200000-byte parts. Texts for 0 to 100 percent plus the joining text give at most 102, and
  // none repeats.
  PartsFixture fixture({200'000, 200'000});
  ASSERT_TRUE(fixture.run());
  ASSERT_FALSE(fixture.texts.empty());
  EXPECT_EQ(fixture.texts.front(),
            "Downloading the Quorvel runtime for Ombrine… 0% of 0 MB (part 1 of 2)");
  EXPECT_EQ(fixture.texts.back(), "Joining the Quorvel runtime download…");
  EXPECT_LE(fixture.texts.size(), 102u);
  std::set<std::string> distinct(fixture.texts.begin(), fixture.texts.end());
  EXPECT_EQ(distinct.size(), fixture.texts.size());
}

// The single-address download: one GET, no retry, the archive hashed while it is written.
TEST(Download, ASingleAddressIsFetchedOnceAndChecked) {
  PartsFixture fixture;
  fixture.server.put("/whole", fixture.archive);
  fixture.job.offer.parts.clear();
  fixture.job.offer.download_url = fixture.server.url("/whole");
  fixture.job.total_parts = 1;
  auto result = fixture.run();
  ASSERT_TRUE(result) << result.failure().message;
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
  EXPECT_EQ(fixture.left_in_folder(), PartsFixture::archive_alone());
  // Single-address progress has no part counter.
  EXPECT_EQ(fixture.texts.back(), "Downloading the Quorvel runtime for Ombrine… 100% of 0 MB");
}

TEST(Download, ASingleAddressFailureRemovesTheTarget) {
  struct Row {
    Fault fault;
    std::string message;
  };
  // A refusal, a stall and a damaged body each end after one request and remove an older archive
  // already at the target.
  for (const Row& row : {Row{Fault::answer(404), "the download server refused (status 404)"},
                         Row{Fault::stall_after(100), "the download stalled"},
                         Row{Fault::flip_byte(5),
                             "the downloaded runtime failed its checksum (the file was damaged on "
                             "the way) - try again"}}) {
    PartsFixture fixture;
    fixture.server.put("/whole", fixture.archive, {row.fault});
    fixture.job.offer.parts.clear();
    fixture.job.offer.download_url = fixture.server.url("/whole");
    fixture.make_own_folder();
    write_text(fixture.target(), "an older, broken archive");
    auto result = fixture.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure().message, row.message);
    EXPECT_FALSE(fs::exists(fixture.target()));
    EXPECT_EQ(fixture.server.requests().size(), 1u);
  }
}

TEST(Download, ASingleAddressWithoutAnyKnownLengthReportsNothingWhileItRuns) {
  PartsFixture fixture;
  fixture.job.offer.parts.clear();
  // With no file_size, total_bytes 0 and no Content-Length, the job has no size to report against,
  // so it sends no text.
  fixture.job.offer.file_size.reset();
  fixture.server.put("/whole", fixture.archive, {Fault::no_length()});
  fixture.job.offer.download_url = fixture.server.url("/whole");
  fixture.job.total_bytes = 0;
  auto result = fixture.run();
  ASSERT_TRUE(result) << result.failure().message;
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
  EXPECT_TRUE(fixture.texts.empty());
}

// A single address may bring no more than the offer announces, and without any announced size no
// more than the fixed limit: a server cannot fill the disk.
TEST(Download, ASingleAddressStopsAtItsCap) {
  struct Row {
    const char* name;
    std::optional<uint64_t> announced;
    Fault fault;
  };
  // A body longer than the 100000 announced bytes, the same without a length, and an endless body
  // with nothing announced, which only single_address_limit stops.
  for (const Row& row : {Row{"more than the offer announces", 100'000, Fault{}},
                         Row{"more than announced, without a length", 100'000, Fault::no_length()},
                         Row{"an endless body", std::nullopt, Fault::endless()}}) {
    SCOPED_TRACE(row.name);
    PartsFixture fixture;
    fixture.use_single_address();
    fixture.server.put("/whole", fixture.archive, {row.fault});
    // The checksum is the served body's, so only the cap can refuse it.
    fixture.job.offer.sha256 = sha256_hex(fixture.archive);
    fixture.job.offer.file_size = row.announced;
    // Nothing is announced in the last row, so this limit is what ends it.
    fixture.limits.single_address_limit = 1'000'000;
    auto answered = testing::run_in_child(
        [&] {
          auto result = fixture.run();
          // A body cut at the cap no longer matches the hash, so the refusal is a checksum
          // failure.
          bool refused = !result && result.failure().message ==
                                        "the downloaded runtime failed its checksum (the file "
                                        "was damaged on the way) - try again";
          return refused ? 0 : 1;
        },
        20s);
    ASSERT_TRUE(answered) << "the download did not end within 20 s";
    EXPECT_EQ(*answered, 0);
    EXPECT_FALSE(fs::exists(fixture.target()));
  }
}

TEST(CheckParts, RulesInOrder) {
  auto part = [](uint32_t index, uint64_t size, std::string sha, std::string url) {
    return DownloadPart{index, "n", std::move(url), size, std::move(sha)};
  };
  const std::string good(64, 'a');
  struct Row {
    std::vector<DownloadPart> parts;
    std::optional<uint64_t> file_size;
    std::string error;  // empty: accepted
  };
  std::vector<Row> rows = {
      {{}, {}, "no parts"},
      {{part(1, 1, good, "u"), part(3, 1, good, "u")}, {}, "parts out of order"},
      {{part(1, 45'000'000, good, "u")}, {}, ""},
      {{part(1, 45'000'001, good, "u")}, {}, "a part has an impossible size"},
      {{part(1, 0, good, "u")}, {}, "a part has an impossible size"},
      {{part(1, 1, std::string(64, 'A'), "u")}, {}, ""},
      {{part(1, 1, std::string(63, 'a'), "u")}, {}, "a part has no checksum"},
      {{part(1, 1, std::string(63, 'a') + "g", "u")}, {}, "a part has no checksum"},
      {{part(1, 1, good, "")}, {}, "a part has no link"},
      {{part(1, 1, good, ""), part(2, 0, good, "u")}, {}, "a part has no link"},
      {{part(1, 5, good, "u"), part(2, 6, good, "u")},
       10,
       "the parts do not add up to the runtime's size"},
      {{part(1, 5, good, "u"), part(2, 6, good, "u")}, 11, ""},
  };
  for (const auto& row : rows) {
    DownloadInfo offer;
    offer.parts = row.parts;
    offer.file_size = row.file_size;
    auto checked = check_parts(offer);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << row.error;
      EXPECT_EQ(checked.error().message, row.error);
    }
  }
}

TEST(DownloadProgressText, Table) {
  struct Row {
    uint64_t all, total_bytes, part, total_parts;
    std::string text;
  };
  const std::string lead = "Downloading the Quorvel runtime for Ombrine… ";
  // Megabytes are whole: 2500000 shows as 2, 3500000 as 4. A total_parts of 0 or 1 drops the
  // counter, and total_bytes 0 shows only the amount fetched.
  for (const Row& row : std::vector<Row>{
           {0, 150'000'000, 1, 4, lead + "0% of 150 MB (part 1 of 4)"},
           {120'000'000, 150'000'000, 4, 4, lead + "80% of 150 MB (part 4 of 4)"},
           {0, 2'500'000, 1, 1, lead + "0% of 2 MB"},
           {0, 3'500'000, 1, 0, lead + "0% of 4 MB"},
           {999'999, 999'999, 1, 1, lead + "100% of 1 MB"},
           {2'500'000, 0, 1, 3, lead + "2 MB"},
       }) {
    EXPECT_EQ(download_progress_text(row.all, row.total_bytes, row.part, row.total_parts),
              row.text);
  }
}

TEST(DownloadProgress, TwoJobsShareOneLine) {
  PartsFixture runtime({60'000, 60'000, 60'000});
  runtime.job.total_bytes = 150'000'000;  // as the install sets it: runtime and models on one line
  runtime.job.total_parts = 4;
  ASSERT_TRUE(runtime.run());
  EXPECT_EQ(runtime.texts.front(),
            "Downloading the Quorvel runtime for Ombrine… 0% of 150 MB (part 1 of 4)");

  PartsFixture models({30'000});
  // The models job starts at 120000000 of 150000000 bytes, after three parts, so its first text is
  // 80% and part 4 of 4.
  models.job.byte_offset = 120'000'000;
  models.job.part_offset = 3;
  models.job.total_bytes = 150'000'000;
  models.job.total_parts = 4;
  ASSERT_TRUE(models.run());
  EXPECT_EQ(models.texts.front(),
            "Downloading the Quorvel runtime for Ombrine… 80% of 150 MB (part 4 of 4)");
}

TEST(DownloadHelpers, PartNamesSizesAndChecksums) {
  EXPECT_EQ(part_file_name(1), "part-001");
  EXPECT_EQ(part_file_name(42), "part-042");
  // Indices are padded to three digits; longer ones are not cut.
  EXPECT_EQ(part_file_name(1000), "part-1000");

  DownloadInfo offer;
  offer.file_size = 9;
  EXPECT_EQ(expected_download_size(offer), 9u);
  offer.parts = {{1, "a", "u", 3, ""}, {2, "b", "u", 4, ""}};
  // With parts, their sizes add up (3+4=7) in place of file_size 9; with neither, the size is 0.
  EXPECT_EQ(expected_download_size(offer), 7u);
  EXPECT_EQ(expected_download_size(DownloadInfo{}), 0u);

  TempDir dir;
  write_text(dir / "p", "abc");
  // The file is hashed by content, so it matches the hash of the same string.
  EXPECT_EQ(file_sha256_hex(dir / "p").value(), sha256_hex("abc"));
  EXPECT_FALSE(file_sha256_hex(dir / "missing"));
}

// Someone who can write in the runtime folder plants something at the name of a work file: the
// download never writes through it and never waits on it, and still ends with the whole archive.
// Inside the download folder, which is the download's own, the planted thing is removed as itself;
// at the folder's own name it is not ours, so it stays and the download goes by another name.
struct PlantedCase {
  const char* name;
  bool single_address;
  // Receives the fixture and a folder outside the download whose contents must stay unchanged.
  std::function<void(PartsFixture&, const fs::path& outside)> plant;
  std::vector<std::optional<std::string>> part2_ranges;  // the part-wise download's
  bool at_folder = false;                                // planted at the download folder's name
};

void plant_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A second name for a file elsewhere: what is written or appended at the name lands in that file.
void plant_hard_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_hard_link(target, link);
}

void plant_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // ASSERT here returns only from this helper, so the test goes on to its own checks.
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
}

const std::vector<PlantedCase>& planted_cases() {
  // Part-wise rows expect part 2 in one plain request, since nothing planted may be resumed from.
  const std::vector<std::optional<std::string>> whole = {std::nullopt};
  // Static, so the table is built once for both the case count and each case.
  static const std::vector<PlantedCase> cases = {
      {"link at the archive", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", "precious");
         plant_link(outside / "victim", f.target());
       },
       whole},
      {"link at the single-address archive",
       true,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", "precious");
         plant_link(outside / "victim", f.target());
       },
       {}},
      {"link at a part", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", "precious");
         plant_link(outside / "victim", f.part_file(2));
       },
       whole},
      {"link at a part that could be resumed", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", f.part_content(1).substr(0, 10'000));
         plant_link(outside / "victim", f.part_file(2));
       },
       whole},
      // A hard link is a regular file like any other part, but its bytes are the outside file's:
      // neither appended to nor trusted, however right its length or content.
      {"hard link at a part that could be resumed", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", f.part_content(1).substr(0, 10'000));
         plant_hard_link(outside / "victim", f.part_file(2));
       },
       whole},
      {"hard link at a finished part", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", f.part_content(1));
         plant_hard_link(outside / "victim", f.part_file(2));
       },
       whole},
      {"hard link at the archive", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", f.archive);
         plant_hard_link(outside / "victim", f.target());
       },
       whole},
      {"hard link at the single-address archive",
       true,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "victim", f.archive);
         plant_hard_link(outside / "victim", f.target());
       },
       {}},
      {"link at the parts folder", false,
       [](PartsFixture& f, const fs::path& outside) {
         write_text(outside / "parts" / kDownloadMarkName, "");
         write_text(outside / "parts" / "part-002", f.part_content(1).substr(0, 10'000));
         // A symlink at the folder's name points at a prepared folder holding a mark and a
         // resumable part 2.
         plant_link(outside / "parts", f.parts_folder());
       },
       whole, true},
      {"file at the parts folder", false,
       [](PartsFixture& f, const fs::path&) { write_text(f.parts_folder(), "not a folder"); },
       whole, true},
      {"fifo at the archive", false,
       [](PartsFixture& f, const fs::path&) { plant_fifo(f.target()); }, whole},
      {"fifo at the single-address archive",
       true,
       [](PartsFixture& f, const fs::path&) { plant_fifo(f.target()); },
       {}},
      {"fifo at a part", false,
       [](PartsFixture& f, const fs::path&) { plant_fifo(f.part_file(2)); }, whole},
      {"fifo at the parts folder", false,
       [](PartsFixture& f, const fs::path&) { plant_fifo(f.parts_folder()); }, whole, true},
  };
  return cases;
}

class PlantedTable : public ::testing::TestWithParam<size_t> {};

TEST_P(PlantedTable, NothingOutsideIsTouchedAndTheDownloadStillEnds) {
  const PlantedCase& row = planted_cases()[GetParam()];
  PartsFixture fixture;
  if (row.single_address) fixture.use_single_address();
  fs::path outside = fixture.dir / "outside";
  fs::create_directories(outside);
  // A plant at the folder's own name takes the folder's place, so those rows get no mark.
  if (!row.at_folder) fixture.make_own_folder();
  row.plant(fixture, outside);
  auto before = snapshot(outside);
  // What sits at the folder's name before the run, to check afterwards that a plant there is left
  // as it was.
  auto planted_kind = fs::symlink_status(fixture.parts_folder()).type();

  // In a child with a deadline: a download that waits on a FIFO must fail the test, not hang it.
  auto answered = testing::run_in_child(
      [&] {
        auto result = fixture.run();
        if (!result)
          std::fprintf(stderr, "download failed: %s\n", result.failure().message.c_str());
        return result ? 0 : 1;
      },
      20s);
  ASSERT_TRUE(answered) << "the download did not answer within 20 s";
  EXPECT_EQ(*answered, 0);
  fs::path folder = fixture.parts_folder();
  if (row.at_folder) {
    EXPECT_EQ(fs::symlink_status(folder).type(), planted_kind);
    // The folder's name is taken, so the download uses the name with ~2 appended.
    folder = fixture.job.base / ".download-1.2.0~2";
  }
  fs::path archive = folder / kArchiveName;
  EXPECT_EQ(read_text(archive), fixture.archive);
  EXPECT_FALSE(fs::is_symlink(archive));
  // A link count of 1 shows the archive is a file of its own, not another name for an outside
  // file.
  EXPECT_EQ(fs::hard_link_count(archive), 1u);
  EXPECT_EQ(snapshot(outside), before);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, PartsFixture::archive_alone());
  if (!row.single_address) {
    EXPECT_EQ(fixture.ranges_of("/part-2"), row.part2_ranges);
  }
}

QUORVEL_CASE_TABLE(PlantedTable, planted_cases);

// Runs the fixture's download in a child and kills it once `part` holds `length` bytes.
void kill_download_at(PartsFixture& fixture, size_t part, uint64_t length) {
  pid_t child = testing::fork_child([&] {
    (void)download_runtime_parts(fixture.services, fixture.job);
    return 0;
  });
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  // file_size fails while the part does not exist yet; the loop keeps polling every 10 ms until
  // the deadline.
  while (fs::file_size(fixture.part_file(part), ec) != length || ec) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "the child never reached byte " << length << " of part " << part;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

std::vector<std::string> joining_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // rfind at position 0 is a prefix test.
    if (name.rfind(kJoiningPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Each killed run leaves the archive it was joining; the next run of the label takes it away
// before it starts its own, and the sweep after an install of another version knows the folder.
TEST(Download, KilledRunsLeaveAtMostOneJoinedArchiveAndTheSweepTakesTheFolder) {
  PartsFixture fixture;
  // The first killed run stalls part 2 at 20000 bytes; the second resumes and stalls 10000 bytes
  // later, at 30000.
  fixture.script(2, {Fault::stall_after(20'000), Fault::stall_after(10'000)});
  ASSERT_NO_FATAL_FAILURE(kill_download_at(fixture, 2, 20'000));
  ASSERT_EQ(joining_files(fixture.parts_folder()).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(kill_download_at(fixture, 2, 30'000));
  auto left = joining_files(fixture.parts_folder());
  // The second run took away the first run's joined archive before starting its own.
  EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);

  testing::FakeTools tools(fixture.dir.path(), {"pgrep"});
  tools.set_exit("pgrep", 1);  // DaVinci Resolve is not running
  // Sweeping for version 2.0.0 also removes the 1.2.0 download folder.
  remove_old_runtimes(fixture.job.base, "2.0.0");
  EXPECT_FALSE(fs::exists(fixture.parts_folder()));
}

// A download killed outright keeps what it wrote; the next run asks only for the rest.
TEST(Download, AKilledRunResumesWhereItStopped) {
  PartsFixture fixture;
  fixture.script(2, {Fault::stall_after(40'000)});

  // The first run, in a child with the real stall limit, stops in the middle of part 2 and is
  // killed there.
  ASSERT_NO_FATAL_FAILURE(kill_download_at(fixture, 2, 40'000));

  // This run resumes part 2 with bytes=40000- and does not request part 1 again.
  ASSERT_TRUE(fixture.run());
  EXPECT_EQ(read_text(fixture.target()), fixture.archive);
  EXPECT_EQ(fixture.ranges_of("/part-2"),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=40000-"}));
  // The only part 1 request was the killed run's.
  EXPECT_TRUE(fixture.ranges_of("/part-1").size() == 1);
}

}  // namespace
}  // namespace quorvel
