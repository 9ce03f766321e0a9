/*
 * Checks the SHA-256 helpers: known digests in lower-case hex, incremental updates matching
 * one-shot hashing, and file hashing that streams a large file and refuses a FIFO, plus a symlink
 * for work files. Also checks a hex comparison that ignores ASCII case but not length.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/child_deadline.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

TEST(Sha256, KnownVectorsInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Feeding "abc" as two updates must give the same digest as hashing it whole.
  Sha256 pieces;
  pieces.update("ab");
  pieces.update("c");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256, StreamsAFileLargerThanItsBuffer) {
  TempDir dir;
  // A million bytes is larger than the read buffer, so the digest checks that chunks are joined
  // correctly.
  std::string content(1'000'000, 'a');
  testing::write_text(dir / "big", content);
  auto digest = file_sha256_hex(dir / "big");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // A missing file is an error with code io rather than the digest of nothing.
  auto missing = file_sha256_hex(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "io");
}

// A FIFO put where a file to hash should be must be an error at once, not a read that waits.
TEST(Sha256, AFifoOrALinkInPlaceOfTheFileIsAnErrorNotAWait) {
  TempDir dir;
  testing::write_text(dir / "real", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // Runs in a child with a 20 s deadline, so an open that waited on the FIFO hangs only the child;
  // the child exits 0 only if both hashers refused.
  auto answered = testing::run_in_child(
      [&] {
        bool fifo_refused = !file_sha256_hex(dir / "fifo") && !work_file_sha256_hex(dir / "fifo");
        return fifo_refused ? 0 : 1;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(answered) << "hashing a FIFO did not answer within 20 s";
  EXPECT_EQ(*answered, 0);
  // A link is followed where the caller asks for it, never for a work file.
  EXPECT_EQ(file_sha256_hex(dir / "link").value(), sha256_hex("abc"));
  // The work-file hasher refuses the link with not_regular even though the file behind it is
  // regular, while the real file hashes normally.
  EXPECT_EQ(work_file_sha256_hex(dir / "link").error().code, "not_regular");
  EXPECT_EQ(work_file_sha256_hex(dir / "real").value(), sha256_hex("abc"));
}

TEST(Sha256, ComparesIgnoringAsciiCaseWithEqualLength) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Strings of different lengths never compare equal, even when one is a prefix of the other; two
  // empty strings are equal.
  const Case cases[] = {
      {"ba7816bf", "ba7816bf", true},
      {"ba7816bf", "BA7816BF", true},
      {"Ba7816bF", "bA7816Bf", true},
      {"ba7816bf", "ba7816b", false},
      {"ba7816bf", "ba7816bf0", false},
      {"ba7816bf", "ba7816be", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quorvel
