// SHA-256 as the program uses it: computed in lower-case hex, compared ignoring ASCII case.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();  // finishes the hash; the object is spent afterwards
  // The digest of what was fed so far, leaving this hash running.
  std::string hex_digest_so_far() const;
  // This hash's state taken over, so a stream of bytes can be rewound to a point it passed.
  void copy_from(const Sha256& other);

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256_hex(std::string_view bytes);
// Lower-case hex of the file, read in 8 KiB pieces; the error's message is the system's text.
// Only a regular file is read (a link to one is followed); the open never waits, so a FIFO in its
// place is an error rather than a hang.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// The same for one of our work files (see open_work_file): a link at the name is not followed and
// counts as an error, as does anything but a regular file. The error codes are open_work_file's.
Result<std::string> work_file_sha256_hex(const std::filesystem::path& path);
// Equal length and equal bytes, ASCII letters compared without case.
bool sha256_equal(std::string_view a, std::string_view b);

}  // namespace quorvel
