#include "runtime/download.h"

namespace quorvel {

DownloadResult download_runtime_parts(const Services&, const DownloadJob&, const DownloadLimits&) {
  return DownloadFailure::failed("not built yet");
}

HttpClient download_client(const HttpSettings& settings, const DownloadLimits& limits) {
  HttpSettings own = settings;
  own.connect_timeout = limits.connect_timeout;
  own.stall_timeout = limits.stall_timeout;
  return HttpClient(own);
}

Result<uint64_t> check_parts(const DownloadInfo&) { return Error{"local", "no parts"}; }
bool part_matches_checksum(const DownloadPart&, const std::filesystem::path&) { return false; }
Result<std::string> file_sha256_hex(const std::filesystem::path&) {
  return Error{"local", "not built yet"};
}
Result<std::string> join_parts(const std::vector<DownloadPart>&, const std::filesystem::path&,
                               const std::filesystem::path&) {
  return Error{"local", "not built yet"};
}
uint64_t expected_download_size(const DownloadInfo&) { return 0; }
std::string part_file_name(uint32_t) { return {}; }
std::string download_progress_text(uint64_t, uint64_t, uint64_t, uint64_t) { return {}; }

}  // namespace quorvel
