/*
 * Builds ZIP packs for the install tests and publishes releases on a FakeBackend. make_pack adds a
 * JSON manifest giving each file's path, size and SHA-256, zips everything with libzip in a
 * scratch folder, and returns the archive's bytes; runtime_pack and models_pack pass fixed file
 * sets through it. publish splits bytes into parts, serves each at the path part_path builds, and
 * registers check-update and get-download replies that describe them. leave_killed_installs writes
 * the leftovers of interrupted installs.
 */
#include "support/runtime_packs.h"

#include <zip.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

// Writes its arguments one per line, its environment and its stdin to dot-files in the working
// folder, then prints a line and exits 0.
const char* const kRecordingSelfCheck =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > .self-check-args\n"
    "env > .self-check-env\n"
    "cat > .self-check-stdin\n"
    "echo runtime fine\n";

std::string make_pack(const std::vector<PackFile>& files, const std::string& manifest_name,
                      const std::string& version_key, const std::string& version) {
  // The manifest lists only the given files, never itself.
  nlohmann::json manifest = {{version_key, version}, {"files", nlohmann::json::array()}};
  for (const auto& file : files) {
    manifest["files"].push_back(
        {{"path", file.path}, {"size", file.bytes.size()}, {"sha256", sha256_hex(file.bytes)}});
  }
  // A copy, so the manifest entry is added without changing the caller's list.
  std::vector<PackFile> entries = files;
  entries.push_back({manifest_name, manifest.dump(2), 0644});

  TempDir scratch;
  auto path = scratch / "pack.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open");
  for (const auto& entry : entries) {
    // With a final 0, libzip neither copies nor frees the buffer, and reads it only at zip_close;
    // `entries` must outlive that call, which it does.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.path.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add");
    // A fixed time, so the same files always make the same archive.
    zip_file_set_mtime(archive, index, 1'700'000'000, 0);
    // The high 16 bits hold the Unix mode: 0100000 marks a regular file and the permission bits
    // are ORed in, so 0755 gives (0100755)<<16.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                     (0100000u | entry.mode) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  return read_text(path);
}

std::string runtime_pack(const std::string& version, const std::string& python3_script) {
  // Entries without a mode take PackFile's default 0644.
  return make_pack({{"bin/python3", python3_script, 0755},
                    {"qv_runtime_check.py", "print('checked')\n"},
                    {"lib/site.txt", "runtime " + version + "\n"}},
                   "runtime_manifest.json", "runtime_version", version);
}

std::string models_pack(const std::string& version, const std::string& payload) {
  return make_pack({{"weights/model.bin", payload + " " + version}}, "manifest.json",
                   "models_version", version);
}

std::string part_path(const std::string& product, const std::string& version, int n,
                      const std::string& tag) {
  return "/files/" + product + "/" + version + "/" + tag + "/part-" + std::to_string(n);
}

void publish(FakeBackend& backend, const std::string& product, const std::string& version,
             const std::string& bytes, int parts, const std::string& tag) {
  backend.function_for_product(
      "check-update", product,
      FakeReply::json(
          nlohmann::json{{"update_available", true}, {"latest_version", version}}.dump()));
  nlohmann::json info = {{"version", version},
                         {"sha256", sha256_hex(bytes)},
                         {"file_size", bytes.size()},
                         {"parts", nlohmann::json::array()}};
  // Rounds up so every byte lands in a part: 10 bytes in 3 parts gives size 4 and parts of 4, 4,
  // 2.
  size_t size = (bytes.size() + parts - 1) / parts;
  for (int n = 1; n <= parts; ++n) {
    std::string piece = bytes.substr((n - 1) * size, size);
    std::string path = part_path(product, version, n, tag);
    backend.serve_file(path, piece);
    // Parts are numbered from 1, and each carries its own size and hash next to the whole file's.
    info["parts"].push_back({{"index", n},
                             {"name", "part-" + std::to_string(n)},
                             {"url", backend.url(path)},
                             {"size", piece.size()},
                             {"sha256", sha256_hex(piece)}});
  }
  backend.function_for_product("get-download", product, FakeReply::json(info.dump()));
}

void leave_killed_installs(const std::filesystem::path& base) {
  write_text(base / "runtime.json", R"({"version":"1.3.0"})");
  write_text(base / ".old-1.3.0-1800000000/runtime_manifest.json", "{}");
  write_text(base / ".old-1.3.0-1800000000/bin/python3", "");
  write_text(base / ".quorvel-removing-Ab12Cd/.quorvel-removing", "");
  write_text(base / ".quorvel-removing-Ab12Cd/lib/left-1.so", "x");
  write_text(base / ".quorvel-removing-Ab12Cd/lib/left-2.so", "x");
}

}  // namespace quorvel::testing
