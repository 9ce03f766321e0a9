// Our side of the runtime download benchmark: the whole path from a published offer to a checked
// runtime folder (download of the parts with their checksums, join, whole-file check, unpack,
// manifest check), as the install runs it. Prints the seconds it took and the peak resident size.
//
//   runtime_download_driver OFFER.json WORK_DIR VERSION
//
// OFFER.json holds {"sha256": ..., "parts": [{"index", "url", "size", "sha256"}, ...]}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/download.h"
#include "runtime/unpack.h"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4) {
    std::cerr << "usage: runtime_download_driver OFFER.json WORK_DIR VERSION\n";
    return 2;
  }
  nlohmann::json offer_json = nlohmann::json::parse(std::ifstream(argv[1]));
  std::filesystem::path work = argv[2];
  std::string version = argv[3];

  DownloadJob job;
  job.offer.sha256 = offer_json.at("sha256");
  job.offer.version = version;
  for (const auto& part : offer_json.at("parts")) {
    job.offer.parts.push_back({part.at("index").get<uint32_t>(), "", part.at("url"),
                               part.at("size").get<uint64_t>(), part.at("sha256")});
  }
  job.base = work;
  job.label = version;
  job.total_bytes = expected_download_size(job.offer);
  job.total_parts = job.offer.parts.size();
  job.reporter = [](std::string_view, std::string_view) {};

  Services services;
  services.http.functions_base_url = "http://127.0.0.1/functions/v1";  // loopback: plain http
  services.http.user_agent = "QuorvelManager/bench";

  std::filesystem::create_directories(work);
  long idle_kib = resident_kib();
  auto start = std::chrono::steady_clock::now();
  auto fail = [](const std::string& what) {
    std::cerr << what << "\n";
    return 1;
  };
  auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  auto downloaded = download_runtime_parts(services, job);
  if (!downloaded) return fail("download: " + downloaded.failure().message);
  double download_seconds = since(start);
  auto unpack_start = std::chrono::steady_clock::now();
  std::filesystem::path incoming = work / (".incoming-" + version);
  std::filesystem::create_directories(incoming);
  // As the install does: the files are hashed while they are written, so the check reads none.
  UnpackedFiles written(kRuntimeManifestName);
  if (auto unpacked = unzip_into(downloaded.archive(), incoming, &written); !unpacked) {
    return fail("unpack: " + unpacked.error().message);
  }
  double unpack_seconds = since(unpack_start);
  auto check_start = std::chrono::steady_clock::now();
  auto checked = verify_runtime_manifest(incoming, kRuntimeManifestName, kRuntimeVersionKey,
                                         version, &written);
  if (!checked) return fail("manifest: " + checked.error().message);
  double check_seconds = since(check_start);
  double seconds = since(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("download %.3f\nunpack %.3f\ncheck %.3f\n", download_seconds, unpack_seconds,
              check_seconds);
  std::printf("seconds %.3f\nidle_kib %ld\npeak_kib %ld\nfiles %llu\n", seconds, idle_kib,
              usage.ru_maxrss, static_cast<unsigned long long>(*checked));
  return 0;
}
