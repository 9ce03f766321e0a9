// Runtime and models archives for the install tests, built like the maker's: a ZIP whose root
// holds a manifest listing every other file with its size and SHA-256, and a backend that
// publishes them part by part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_backend.h"

namespace quorvel::testing {

struct PackFile {
  std::string path;
  std::string bytes;
  uint32_t mode = 0644;
};

// The ZIP's bytes: `files` plus the manifest `manifest_name` naming `version` under `version_key`.
std::string make_pack(const std::vector<PackFile>& files, const std::string& manifest_name,
                      const std::string& version_key, const std::string& version);

// A self-check that records how it was started (".self-check-args", ".self-check-env",
// ".self-check-stdin" in its working folder) and passes.
extern const char* const kRecordingSelfCheck;

// A runtime whose bin/python3 is the shell script `python3_script`.
std::string runtime_pack(const std::string& version,
                         const std::string& python3_script = kRecordingSelfCheck);
std::string models_pack(const std::string& version, const std::string& payload = "weights");

// Publishes `bytes` as release `version` of `product`: check-update names it, get-download hands
// out `parts` parts under "/files/{product}/{version}/{tag}/part-N", and the parts are served.
void publish(FakeBackend& backend, const std::string& product, const std::string& version,
             const std::string& bytes, int parts = 1, const std::string& tag = "a");

// The address of part `n` (1-based) as `publish` makes it.
std::string part_path(const std::string& product, const std::string& version, int n,
                      const std::string& tag = "a");

// What killed runtime installs leave in the runtime folder `base`, for start-up to put right:
// runtime.json naming 1.3.0, whose runtime a swap killed between its moves left set aside at
// ".old-1.3.0-1800000000", and a removal stopped midway at ".quorvel-removing-Ab12Cd", still
// holding files whose names begin with "left-".
void leave_killed_installs(const std::filesystem::path& base);

}  // namespace quorvel::testing
