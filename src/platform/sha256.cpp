/*
 * Wraps an OpenSSL EVP context for SHA-256 and turns it into lowercase hex, for strings and for
 * files. The constructor throws bad_alloc when the context cannot be made or set up. Files are
 * read in 8 KiB chunks until end of file. file_sha256_hex opens the path itself and accepts only a
 * regular file, while work_file_sha256_hex goes through open_work_file. hex_digest finishes the
 * context; hex_digest_so_far finishes a copy instead, so the original can keep taking bytes.
 */
#include "platform/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quorvel {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

namespace {

std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two hex digits, high nibble first: 0x3a gives "3a".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

Result<std::string> hash_open_file(int fd) {
  Sha256 hash;
  std::array<char, 8 * 1024> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; any other failure ends with code "io" and the system's text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"io", std::strerror(errno)};
    if (n == 0) return hash.hex_digest();
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::string Sha256::hex_digest() { return finish_hex(ctx_.get()); }

std::string Sha256::hex_digest_so_far() const {
  // A fresh context receives this one's state, so finishing it leaves this object unchanged.
  Sha256 copy;
  copy.copy_from(*this);
  return copy.hex_digest();
}

void Sha256::copy_from(const Sha256& other) {
  if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO or device from hanging before fstat can reject it, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error{"io", std::strerror(errno)};
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0) return Error{"io", std::strerror(errno)};
  if (!S_ISREG(metadata.st_mode)) return Error{"io", "not a regular file"};
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Once the type is known, blocking mode is restored for the reads that follow; a failure here is
  // reported like a failed open.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error{"io", std::strerror(errno)};
  }
  return hash_open_file(fd.get());
}

Result<std::string> work_file_sha256_hex(const std::filesystem::path& path) {
  auto fd = open_work_file(path, WorkFile::Read);
  if (!fd) return fd.error();
  return hash_open_file(fd->get());
}

bool sha256_equal(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace quorvel
