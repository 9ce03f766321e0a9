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

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256_hex(std::string_view bytes);
// Lower-case hex of the file, read in 8 KiB pieces; the error's message is the system's text.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// Equal length and equal bytes, ASCII letters compared without case.
bool sha256_equal(std::string_view a, std::string_view b);

}  // namespace quorvel
