/*
 * Streams one GET into a new file: on_head, given the status and headers, refuses non-2xx answers,
 * tightens the byte cap and only then creates the file, which sink fills piece by piece. Failures
 * found in either callback are recorded and reported after the stream ends, and every failure path
 * goes through fail, which closes and removes the target.
 */
#include "platform/file_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace quorvel {

std::optional<uint64_t> announced_length(const HttpResponse& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // from_chars takes no sign or spaces and must consume the whole value, so " 12" or "12abc" give
  // none, as does an overflow.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

namespace {

Error too_large(uint64_t cap) {
  return Error{download_error::kTooLarge,
               "the server sent more than the " + std::to_string(cap) + " bytes expected"};
}

}  // namespace

Result<UniqueFd> create_download_file(const std::filesystem::path& path) {
  struct stat metadata {};
  // Without this, Replace would remove_all a folder at the name together with its contents.
  if (::lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode)) {
    return Error{work_file_error::kNotRegular, system_error_text(EISDIR)};
  }
  return open_work_file(path, WorkFile::Replace);
}

Result<FileDownload> download_to_file(const HttpClient& client, const HttpRequest& request,
                                      const std::filesystem::path& target,
                                      const PieceObserver& on_piece, DownloadCap cap) {
  HttpRequest get = request;
  get.method = "GET";
  get.body.reset();
  FileDownload so_far;
  UniqueFd file;
  std::optional<Error> failure;

  auto fail = [&](Error error) -> Result<FileDownload> {
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return error;
  };

  auto on_head = [&](const HttpResponse& head) {
    so_far.status = head.status;
    if (head.status < 200 || head.status > 299) {
      failure = Error{download_error::kStatus, "status " + std::to_string(head.status)};
      return false;
    }
    so_far.announced_length = announced_length(head);
    uint64_t most = std::min(cap.limit, cap.announced.value_or(cap.limit));
    if (so_far.announced_length && *so_far.announced_length > most) {
      failure = too_large(most);
      return false;
    }
    // Example: limit 1000, announced 800 and Content-Length 600 give most 800 and then a limit of
    // 600, while a Content-Length of 900 fails as too large.
    cap.limit = std::min(most, so_far.announced_length.value_or(most));
    auto created = create_download_file(target);
    if (!created) {
      failure = Error{download_error::kOpen, created.error().message};
      return false;
    }
    file = std::move(*created);
    return true;
  };
  auto sink = [&](long, std::string_view piece) {
    // bytes never exceeds cap.limit, so this cannot wrap: at limit 600 with 550 written, a 60-byte
    // piece is refused.
    if (piece.size() > cap.limit - so_far.bytes) {
      failure = too_large(cap.limit);
      return false;
    }
    if (int error = write_all(file.get(), piece); error != 0) {
      failure = Error{download_error::kWrite, system_error_text(error)};
      return false;
    }
    so_far.bytes += piece.size();
    if (on_piece) on_piece(piece, so_far);
    return true;
  };

  auto response = client.stream(get, on_head, sink);
  if (failure) return fail(*failure);
  if (!response) {
    const auto& error = response.error();
    // A timeout after a status means the body stalled; other errors after a status, or body
    // errors, are broken; with no status at all, unreachable.
    if (error.code == http_error::kTimeout && so_far.status != 0) {
      return fail(Error{download_error::kStalled, error.message});
    }
    if (error.code == http_error::kBody || so_far.status != 0) {
      return fail(Error{download_error::kBroken, error.message});
    }
    return fail(Error{download_error::kUnreachable, error.message});
  }
  if (!file) {
    // A head that never reached us is a transfer curl judged complete without one.
    return fail(Error{download_error::kBroken, "the answer had no head"});
  }
  // A close can report a late write failure; release keeps UniqueFd from closing the descriptor
  // again.
  if (::close(file.release()) != 0) {
    return fail(Error{download_error::kWrite, system_error_text(errno)});
  }
  return so_far;
}

}  // namespace quorvel
