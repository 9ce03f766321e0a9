// One streamed download of a single address into a file, on the program's HTTP client: the status
// is judged before anything is written, so an error page never lands in the file; the body goes
// straight to disk under the client's stall limit; any failure removes the file. The runtime's
// part-wise download and the plug-in bundle build on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace quorvel {

// Error codes of download_to_file; the message is the client's or the system's text, or for a
// refused status "status {status}".
namespace download_error {
inline constexpr const char* kUnreachable = "unreachable";  // no answer came
inline constexpr const char* kStatus = "status";            // an answer outside 200-299
inline constexpr const char* kOpen = "open";                // the file could not be created
inline constexpr const char* kWrite = "write";              // a write failed
inline constexpr const char* kStalled = "stalled";          // no body byte within the stall limit
inline constexpr const char* kBroken = "broken";            // the body broke off
inline constexpr const char* kTooLarge = "too_large";       // the body passed its cap
}  // namespace download_error

// Nothing we download is larger than this unless the caller says otherwise.
inline constexpr uint64_t kFileDownloadLimit = 512ull * 1024 * 1024;

// How much a download may bring: the size that the offer announces, and the answer's own exact
// Content-Length, when they are given; never more than `limit`. Past the smallest of them the
// download fails (kTooLarge) and its file is removed, so a hostile or broken server cannot fill the
// disk.
struct DownloadCap {
  std::optional<uint64_t> announced;
  uint64_t limit = kFileDownloadLimit;
};

struct FileDownload {
  long status = 0;
  uint64_t bytes = 0;                        // written to the file
  std::optional<uint64_t> announced_length;  // an exact Content-Length, when the answer had one
};

// Sees each piece after it is written, with the running totals.
using PieceObserver = std::function<void(std::string_view piece, const FileDownload& so_far)>;

// GETs `request` (its method is ignored) with `client` and writes the body to `target`, made anew
// with mode 0666 before the umask (see create_download_file).
Result<FileDownload> download_to_file(const HttpClient& client, const HttpRequest& request,
                                      const std::filesystem::path& target,
                                      const PieceObserver& on_piece = {}, DownloadCap cap = {});

// A fresh, empty file at `path`, for a download that starts from nothing: whatever stands at the
// name (a planted link, a FIFO, an old file) is removed as itself and the file is created
// exclusively, so nothing outside is written through. A folder at the name is left alone and
// answers "Is a directory", as opening it for writing would. The error codes are open_work_file's.
Result<UniqueFd> create_download_file(const std::filesystem::path& path);

// The exact length a Content-Length header announces; none when absent or not a plain number.
std::optional<uint64_t> announced_length(const HttpResponse& head);

}  // namespace quorvel
