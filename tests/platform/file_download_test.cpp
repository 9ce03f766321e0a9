/*
 * Checks download_to_file against a local RangeServer that injects faults. A good body is written
 * and counted. Each failure maps to its own error code and leaves nothing at the target. The stall
 * limit also covers the wait for the response head. Links and FIFOs planted at the name are
 * replaced, not followed. Bodies past their cap are cut off.
 */
#include "platform/file_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_deadline.h"
#include "support/range_server.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::RangeServer;
using testing::TempDir;

// Holds a temp folder, a local server and HTTP settings with a 300 ms stall timeout, so stall
// faults fail quickly. fetch downloads one server path to out.zip with no progress callback and
// the default cap.
struct Fixture {
  TempDir dir;
  RangeServer server;
  HttpSettings settings;
  Fixture() {
    settings.functions_base_url = server.origin() + "/functions/v1";
    settings.stall_timeout = 300ms;
  }
  Result<FileDownload> fetch(const std::string& path) {
    HttpRequest request;
    request.url = server.url(path);
    return download_to_file(HttpClient(settings), request, dir / "out.zip");
  }
};

TEST(FileDownload, WritesTheBodyAndCountsIt) {
  Fixture fixture;
  fixture.server.put("/f", std::string(100'000, 'z'));
  uint64_t seen = 0;
  HttpRequest request;
  request.url = fixture.server.url("/f");
  // The callback receives each piece as it is written; the pieces must add up to the final byte
  // count.
  auto got =
      download_to_file(HttpClient(fixture.settings), request, fixture.dir / "out.zip",
                       [&](std::string_view piece, const FileDownload&) { seen += piece.size(); });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->bytes, 100'000u);
  EXPECT_EQ(got->announced_length, 100'000u);
  EXPECT_EQ(seen, 100'000u);
  EXPECT_EQ(testing::read_text(fixture.dir / "out.zip"), std::string(100'000, 'z'));
}

TEST(FileDownload, FailuresLeaveNoFileAndNeverAnErrorPage) {
  struct Row {
    Fault fault;
    const char* code;
  };
  // 404 and 500 give kStatus, a stall partway through gives kStalled, and a dropped connection
  // gives kBroken. The "older" file planted first must also be gone, so a failure removes whatever
  // stood at the target.
  for (const Row& row : {Row{Fault::answer(404), download_error::kStatus},
                         Row{Fault::answer(500), download_error::kStatus},
                         Row{Fault::stall_after(1'000), download_error::kStalled},
                         Row{Fault::drop_after(1'000), download_error::kBroken}}) {
    Fixture fixture;
    fixture.server.put("/f", std::string(100'000, 'z'), {row.fault});
    testing::write_text(fixture.dir / "out.zip", "older");
    auto got = fixture.fetch("/f");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, row.code) << got.error().message;
    EXPECT_FALSE(fs::exists(fixture.dir / "out.zip"));
  }
  Fixture fixture;
  fixture.server.put("/f", "x", {Fault::answer(404)});
  EXPECT_EQ(fixture.fetch("/f").error().message, "status 404");
}

// A server that takes longer than the stall limit to answer holds the download no longer than one
// that stops inside the body would.
TEST(FileDownload, TheStallLimitCountsTheWaitForTheAnswer) {
  Fixture fixture;
  // A head that is delayed past the stall limit fails as kUnreachable rather than waiting for it.
  fixture.server.put("/f", "body", {Fault::slow_head(1'500)});
  auto got = fixture.fetch("/f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, download_error::kUnreachable);
  EXPECT_FALSE(fs::exists(fixture.dir / "out.zip"));
}

// The plug-in's download lands in a shared temporary folder, where another program could have put
// something at its name first: it is never written through, never waited on, and replaced.
TEST(FileDownload, WhatStandsAtTheNameIsReplacedNeverWrittenThrough) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  for (const Row& row : std::vector<Row>{
           {"link", [](const fs::path&at,
                       const fs::path&outside) { fs::create_symlink(outside / "victim", at); }},
           {"fifo",
            [](const fs::path&at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
       }) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    fixture.server.put("/f", std::string(100'000, 'z'));
    fs::path outside = fixture.dir / "outside";
    testing::write_text(outside / "victim", "precious");
    fs::path target = fixture.dir / "Quorvel-2.0.0.zip.download";
    row.plant(target, outside);
    // Runs in a child process with a 20 s deadline, so a FIFO that blocks its opener fails the
    // test instead of hanging it. An empty result means the child did not answer in time.
    auto answered = testing::run_in_child(
        [&] {
          HttpRequest request;
          request.url = fixture.server.url("/f");
          return download_to_file(HttpClient(fixture.settings), request, target) ? 0 : 1;
        },
        20s);
    ASSERT_TRUE(answered) << "the download did not answer within 20 s";
    EXPECT_EQ(*answered, 0);
    // The name must now hold a plain file with the full body, and the file behind the planted link
    // must be unchanged.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(testing::read_text(target), std::string(100'000, 'z'));
    EXPECT_EQ(testing::read_text(outside / "victim"), "precious");
  }
}

// The plug-in's offer announces its size; a server that sends more, or sends without end, is cut
// off there and its file removed.
TEST(FileDownload, StopsAtTheAnnouncedSizeOrTheLimit) {
  struct Row {
    const char* name;
    Fault fault;
    DownloadCap cap;
  };
  // The first two rows cap at an announced 480 bytes, with and without a length from the server.
  // The endless body has no announced size and stops at the 1,000,000-byte limit. Every row must
  // end in kTooLarge with no file left.
  for (const Row& row : {Row{"more than announced", Fault{}, DownloadCap{480, kFileDownloadLimit}},
                         Row{"more than announced, without a length", Fault::no_length(),
                             DownloadCap{480, kFileDownloadLimit}},
                         Row{"an endless body", Fault::endless(), DownloadCap{{}, 1'000'000}}}) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    fixture.server.put("/f", std::string(100'000, 'z'), {row.fault});
    auto answered = testing::run_in_child(
        [&] {
          HttpRequest request;
          request.url = fixture.server.url("/f");
          auto got = download_to_file(HttpClient(fixture.settings), request,
                                      fixture.dir / "out.zip", {}, row.cap);
          return !got && got.error().code == download_error::kTooLarge ? 0 : 1;
        },
        20s);
    ASSERT_TRUE(answered) << "the download did not end within 20 s";
    EXPECT_EQ(*answered, 0);
    EXPECT_FALSE(fs::exists(fixture.dir / "out.zip"));
  }
}

TEST(FileDownload, NoAnswerIsUnreachable) {
  Fixture fixture;
  HttpRequest request;
  // A loopback port where no server is expected, so the connection itself fails and is reported as
  // kUnreachable.
  request.url = "http://127.0.0.1:9/f";
  auto got = download_to_file(HttpClient(fixture.settings), request, fixture.dir / "out.zip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, download_error::kUnreachable);
}

}  // namespace
}  // namespace quorvel
