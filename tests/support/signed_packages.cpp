/*
 * Test helpers that run minisign, tar and python3, with run_or_throw turning a failed run, or one
 * past 60 seconds, into an exception carrying its stderr. They create minisign key pairs and
 * signatures, plain and hand-crafted tar.gz archives, base64 text through libsodium, and snapshots
 * and listings of folders for comparing trees.
 */
#include "support/signed_packages.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.timeout = std::chrono::seconds(60);
  auto output = run_process(spec);
  // Without output nothing ran, so the message carries no stderr.
  if (!output || !output->succeeded()) {
    throw std::runtime_error(argv[0] + " failed: " + (output ? output->err : ""));
  }
}

}  // namespace

// Encodes the whole public-key file's text, comment line included.
std::string MinisignKeys::setting() const { return base64_of(read_text(public_key)); }

MinisignKeys make_minisign_keys(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKeys keys{dir / "minisign.pub", dir / "minisign.key"};
  run_or_throw(
      {"minisign", "-G", "-W", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const fs::path& file,
                          const std::string& trusted_comment, bool legacy) {
  // The signature is written next to the file with a ".minisig" suffix, and its text is returned.
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",          "-s", keys.secret_key.string(),
                                   "-m",       file.string(), "-x", signature.string()};
  // Inserted at index 2, right after "-S", to ask for a legacy signature.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  run_or_throw(argv);
  return read_text(signature);
}

void make_tar_gz(const fs::path& archive, const fs::path& parent, const std::string& folder) {
  // -C makes the archive's paths start at `folder`.
  run_or_throw({"tar", "-czf", archive.string(), "-C", parent.string(), folder});
}

void make_crafted_tar_gz(const fs::path& archive, const std::vector<TarEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  // Each entry goes to the script as a [name, kind, data] triple. data is the link target for
  // links and the contents otherwise, and any kind besides dir, symlink and hardlink becomes a
  // file with mode 0755.
  for (const auto& entry : entries) list.push_back({entry.name, entry.kind, entry.data});
  const char* script = R"(
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for name, kind, data in json.loads(sys.argv[2]):
        info = tarfile.TarInfo(name)
        if kind == "dir":
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        elif kind in ("symlink", "hardlink"):
            info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
            info.linkname = data
            tar.addfile(info)
        else:
            payload = data.encode()
            info.size, info.mode = len(payload), 0o755
            tar.addfile(info, io.BytesIO(payload))
)";
  run_or_throw({"python3", "-c", script, archive.string(), list.dump()});
}

std::string base64_of(std::string_view bytes) {
  // The encoded length counts a terminating NUL, which the resize below removes.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // symlink_status describes a link itself rather than its target.
    auto status = fs::symlink_status(it->path());
    std::string mode = " ";
    // Permissions are written as a decimal integer: mode 0644 gives " 420".
    mode += std::to_string(static_cast<int>(status.permissions()));
    // Keys are relative to `dir`, so trees in different places compare equal.
    std::string key = it->path().lexically_relative(dir).string();
    if (fs::is_symlink(status)) {
      entries[key] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entries[key] = "dir" + mode;
    } else {
      entries[key] = "file:" + read_text(it->path()) + mode;
    }
  }
  return entries;
}

// Lists only the top level, sorted so the result does not depend on iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvel::testing
