/*
 * Parses minisign public keys and signatures and checks them with libsodium. Both public checks go
 * through signature_by, which parses the signature text, matches the key id and verifies the
 * global signature over the signature bytes plus the trusted comment. Only after that does
 * verify_minisign check the file's signature, or verify_signed_version look for the version word
 * in the comment. The file is streamed in 64 KiB pieces: into BLAKE2b-512 for "ED", or into
 * SHA-512 for legacy "Ed", where the Ed25519 equation is checked by hand. sodium_init runs once,
 * on first use by any entry point.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace quorvel {

namespace {

constexpr size_t kSignatureBytes = crypto_sign_BYTES;        // 64
constexpr size_t kHashBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512

struct MinisignSignature {
  bool prehashed = true;  // "ED"; the legacy "Ed" signs the file itself
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kSignatureBytes> global_signature{};
};

Error bad(std::string message) { return Error{"signature", std::move(message)}; }

// Splits on '\n' and drops one trailing '\r' per line. Because the loop runs while start <= size,
// text ending in a newline yields a final empty line: "a\nb\n" gives "a", "b", "". Empty text
// gives one empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool ensure_sodium() {
  // The function-local static runs sodium_init once, even across threads, and caches the outcome;
  // a failure is never retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// minisign names a key by its id as one little-endian number, in upper-case hexadecimal.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  // Walks the bytes from last to first, so bytes 01 02 … 08 print as "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

Result<MinisignSignature> parse_signature(std::string_view signature_text) {
  const char* malformed = "the update's signature is not a minisign signature";
  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: ")) {
    return bad(malformed);
  }
  auto body = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The body is 2 algorithm bytes, then 8 key-id bytes, then the 64-byte signature: 74 bytes in
  // all.
  if (!body || body->size() != 2 + 8 + kSignatureBytes || !global ||
      global->size() != kSignatureBytes) {
    return bad(malformed);
  }
  MinisignSignature signature;
  std::string algorithm = body->substr(0, 2);
  if (algorithm == "Ed") {
    signature.prehashed = false;
  } else if (algorithm != "ED") {
    return bad("the update's signature uses an unknown algorithm");
  }
  std::memcpy(signature.key_id.data(), body->data() + 2, 8);
  std::memcpy(signature.signature.data(), body->data() + 10, kSignatureBytes);
  // Everything after the prefix is kept byte for byte, because the global signature covers exactly
  // this text.
  signature.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  std::memcpy(signature.global_signature.data(), global->data(), kSignatureBytes);
  return signature;
}

// Hands the file to `take` in pieces; false when it could not be read.
template <typename Take>
bool read_in_pieces(const std::filesystem::path& path, Take take) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer(1 << 16);
  // At the end of the file, read sets eofbit and failbit but still fills a partial buffer; gcount
  // lets that last piece through before the loop stops.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = in.gcount();
    if (got > 0) {
      take(reinterpret_cast<const unsigned char*>(buffer.data()),
           static_cast<unsigned long long>(got));
    }
  }
  // Reaching the end sets eof and fail, which is normal; only badbit counts as a read failure.
  return !in.bad();
}

std::optional<std::array<unsigned char, kHashBytes>> blake2b_of_file(
    const std::filesystem::path& path) {
  crypto_generichash_state state;
  // With no key this is plain unkeyed BLAKE2b with a 64-byte output.
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  bool read = read_in_pieces(path, [&](const unsigned char* bytes, unsigned long long size) {
    crypto_generichash_update(&state, bytes, size);
  });
  if (!read) return std::nullopt;
  std::array<unsigned char, kHashBytes> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// A scalar below the group order, as Ed25519 verification demands of S.
bool is_canonical_scalar(const unsigned char* scalar) {
  // The scalar is zero-extended to 64 bytes and reduced mod the group order. It comes back
  // unchanged only if it was already below that order.
  unsigned char wide[64] = {};
  std::memcpy(wide, scalar, 32);
  unsigned char reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  return sodium_memcmp(reduced, scalar, 32) == 0;
}

// Ed25519 over the file itself, checked in one pass: [S]B = R + [k]A with
// k = SHA-512(R || A || file). libsodium's own verifier wants the whole message in memory.
Result<bool> legacy_signature_holds(const MinisignKey& key, const MinisignSignature& signature,
                                    const std::filesystem::path& path) {
  const unsigned char* r = signature.signature.data();
  const unsigned char* s = r + 32;
  const unsigned char* a = key.public_key.data();
  // A non-canonical S, or an R or A that is not a valid point, is reported as a mismatch (false),
  // not as an Error.
  if (!is_canonical_scalar(s) || !crypto_core_ed25519_is_valid_point(r) ||
      !crypto_core_ed25519_is_valid_point(a)) {
    return false;
  }
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, a, 32);
  bool read = read_in_pieces(path, [&](const unsigned char* bytes, unsigned long long size) {
    crypto_hash_sha512_update(&state, bytes, size);
  });
  if (!read) return Error{"local", "the downloaded package could not be read"};
  unsigned char digest[64];
  crypto_hash_sha512_final(&state, digest);
  unsigned char k[32], s_b[32], k_a[32], sum[32];
  // The 64-byte SHA-512 digest is reduced mod the group order to get the scalar k.
  crypto_core_ed25519_scalar_reduce(k, digest);
  // The noclamp variants are used because S and k are plain scalars, not secret keys. A nonzero
  // return from any of these steps means the signature fails.
  if (crypto_scalarmult_ed25519_base_noclamp(s_b, s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k_a, k, a) != 0 ||
      crypto_core_ed25519_add(sum, r, k_a) != 0) {
    return false;
  }
  return sodium_memcmp(sum, s_b, 32) == 0;
}

// Whether the file's own signature holds.
Result<bool> file_signature_holds(const MinisignKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& path) {
  if (!signature.prehashed) return legacy_signature_holds(key, signature, path);
  auto hash = blake2b_of_file(path);
  if (!hash) return Error{"local", "the downloaded package could not be read"};
  // For "ED", Ed25519 signs the 64-byte hash, not the file contents.
  return crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(),
                                     key.public_key.data()) == 0;
}

// The signature, once its key and the signature over its trusted comment hold.
Result<MinisignSignature> signature_by(const MinisignKey& key, std::string_view signature_text) {
  if (!ensure_sodium()) return Error{"local", "the signature checker could not start"};
  auto signature = parse_signature(signature_text);
  if (!signature) return signature.error();
  // The key id is compared before any cryptography, so a wrong key gets its own message naming
  // both ids.
  if (signature->key_id != key.key_id) {
    return bad("the update was signed with another key (key id " + key_id_text(signature->key_id) +
               ", expected " + key_id_text(key.key_id) + ")");
  }
  // The global message is the 64 signature bytes followed by the trusted comment. This ties the
  // comment to this one signature.
  std::string global_message(signature->signature.begin(), signature->signature.end());
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.public_key.data()) != 0) {
    return bad("the update's trusted comment does not match its signature");
  }
  return signature;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return std::nullopt;
  // Decoded base64 is always shorter than its text, so a buffer of the input's length is enough.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Carriage returns and line feeds are skipped. Requiring end to reach the end of the text
  // rejects trailing characters that are not base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

Result<MinisignKey> parse_minisign_public_key(std::string_view file_text) {
  Error malformed = bad("the update signing key is not a minisign public key");
  auto lines = lines_of(file_text);
  // Only the first two lines are read; the rest of the key file is ignored.
  if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:")) return malformed;
  auto bytes = decode_base64(lines[1]);
  // A key is 2 bytes "Ed", then the 8-byte id, then the 32-byte public key: 42 bytes. Keys carry
  // "Ed" even when their signatures are "ED".
  if (!bytes || bytes->size() != 2 + 8 + 32 || bytes->substr(0, 2) != "Ed") return malformed;
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                             const std::filesystem::path& path) {
  auto signature = signature_by(key, signature_text);
  if (!signature) return signature.error();
  auto holds = file_signature_holds(key, *signature, path);
  if (!holds) return holds.error();
  if (!*holds) return bad("the update's signature does not match the package");
  return success();
}

Result<void> verify_signed_version(const MinisignKey& key, std::string_view signature_text,
                                   std::string_view version) {
  auto signature = signature_by(key, signature_text);
  if (!signature) return signature.error();
  std::string wanted = "version:" + std::string(version);
  std::string_view comment = signature->trusted_comment;
  // The comment is split at spaces and tabs, and each word is compared whole. With version
  // "1.2.3", "timestamp:9 version:1.2.3" matches on its second word, while "version:1.2.30" never
  // matches.
  while (!comment.empty()) {
    size_t end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return success();
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return bad("the update's signature does not name version " + display_name(version));
}

}  // namespace quorvel
