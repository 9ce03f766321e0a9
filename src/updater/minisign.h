// Checks minisign signatures with libsodium, as minisign itself does: the key id must match, the
// signature is Ed25519 over the BLAKE2b-512 hash of the file ("ED") or, in the legacy form, over
// the file itself ("Ed"), and a second signature covers the trusted comment.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// A public-key file's text: an "untrusted comment:" line, then the base64 key line.
Result<MinisignKey> parse_minisign_public_key(std::string_view file_text);

// Standard base64 (line breaks ignored); none when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// Verifies the file at `path` against `signature_text`, the text of its .minisig file. On failure
// the message says what did not match; nothing about the file is trusted then. The file is read
// piece by piece in both forms, never held whole.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                             const std::filesystem::path& path);

// Whether the signature is by `key` and its trusted comment, which the signature covers, names
// `version` as one of its words ("version:1.2.3", as `minisign -S -t` writes it). Needs no file,
// so it can run before the download: a package signed for an older version must not be offered
// as a newer one.
Result<void> verify_signed_version(const MinisignKey& key, std::string_view signature_text,
                                   std::string_view version);

}  // namespace quorvel
