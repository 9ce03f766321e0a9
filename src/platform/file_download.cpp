#include "platform/file_download.h"

namespace quorvel {

Result<FileDownload> download_to_file(const HttpClient&, const HttpRequest&,
                                      const std::filesystem::path&, const PieceObserver&) {
  return Error{download_error::kUnreachable, "not built yet"};
}

std::optional<uint64_t> announced_length(const HttpResponse&) { return std::nullopt; }

}  // namespace quorvel
