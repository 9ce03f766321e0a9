#include "runtime/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_download.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kJoinBufferSize = 1024 * 1024;
constexpr const char* kProgressPrefix = "Downloading the Quorvel runtime for Ombrine… ";
constexpr const char* kWholeChecksumFailed =
    "the downloaded runtime failed its checksum (the file was damaged on the way) - try again";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes as whole megabytes (10^6), rounded to the nearest, an exact half to the even neighbour.
uint64_t megabytes(uint64_t bytes) {
  uint64_t whole = bytes / 1'000'000;
  uint64_t rest = bytes % 1'000'000;
  if (rest > 500'000 || (rest == 500'000 && whole % 2 == 1)) ++whole;
  return whole;
}

// The length of the regular file at `path`, 0 when there is none. Anything else at the name (a
// planted link, a FIFO, a folder) is removed as itself, so the part is fetched again into a fresh
// file rather than through it or blocked by it.
uint64_t part_file_length(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  (void)remove_entry(path);
  return 0;
}

// Feeds the first `length` bytes of the part file at `path` to `hash` and answers the file's
// identity, so the append that follows can be held to the same file.
Result<std::pair<dev_t, ino_t>> hash_prefix(const fs::path& path, uint64_t length, Sha256& hash) {
  auto fd = open_work_file(path, WorkFile::Read);
  if (!fd) return fd.error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return Error{"io", system_error_text(errno)};
  std::vector<char> buffer(kJoinBufferSize);
  while (length > 0) {
    ssize_t n = ::read(fd->get(), buffer.data(), std::min<uint64_t>(length, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"io", system_error_text(errno)};
    if (n == 0) return Error{"io", system_error_text(EIO)};  // the file shrank under us
    hash.update(buffer.data(), static_cast<size_t>(n));
    length -= static_cast<uint64_t>(n);
  }
  return std::pair{info.st_dev, info.st_ino};
}

// Opens the part file for appending, only when it is still the regular file that was hashed.
Result<UniqueFd> open_for_resume(const fs::path& path, std::pair<dev_t, ino_t> hashed) {
  auto fd = open_work_file(path, WorkFile::Append);
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return Error{"io", system_error_text(errno)};
  if (info.st_dev != hashed.first || info.st_ino != hashed.second) {
    return Error{"io", "the part file was replaced"};
  }
  return fd;
}

// The parts folder as a real folder of ours: anything else at its name (a link to elsewhere, a
// file) is removed as itself first, so no part is written outside.
Result<void> make_parts_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (auto removed = remove_entry(folder); !removed) return removed;
  }
  return create_dirs(folder);
}

// The first byte position of a "Content-Range: bytes FIRST-LAST/TOTAL" header.
std::optional<uint64_t> content_range_start(const HttpResponse& head) {
  auto value = head.header("Content-Range");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!starts_with(ascii_lowercase(text.substr(0, 6)), "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint64_t first = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
  return first;
}

// The progress line of one job: percentages of the whole line, sent once per whole percent.
class DownloadProgress {
 public:
  explicit DownloadProgress(const DownloadJob& job) : job_(job) {}

  void report(uint64_t done, uint64_t part) {
    uint64_t all = job_.byte_offset + done;
    uint64_t percent = 0;
    if (job_.total_bytes > 0) {
      percent = static_cast<uint64_t>(static_cast<unsigned __int128>(all) * 100 / job_.total_bytes);
    }
    {
      std::lock_guard lock(mutex_);
      if (percent == last_percent_) return;
      last_percent_ = percent;
    }
    if (job_.reporter) {
      job_.reporter("running", download_progress_text(all, job_.total_bytes,
                                                      part + job_.part_offset, job_.total_parts));
    }
  }

 private:
  const DownloadJob& job_;
  std::mutex mutex_;
  uint64_t last_percent_ = std::numeric_limits<uint64_t>::max();
};

void report_download_progress(DownloadProgress& progress, uint64_t done, uint64_t part) {
  progress.report(done, part);
}

void single_download_progress(DownloadProgress& progress, uint64_t done) {
  report_download_progress(progress, done, 1);
}

void parts_download_progress(DownloadProgress& progress, uint64_t done, uint64_t /*total*/,
                             uint64_t part, uint64_t /*count*/) {
  report_download_progress(progress, done, part);
}

enum class AttemptEnd { Done, Refused, Failed };
struct AttemptOutcome {
  AttemptEnd end = AttemptEnd::Failed;
  std::string message;
};

AttemptOutcome attempt_failed(std::string message) {
  return {AttemptEnd::Failed, std::move(message)};
}

// Where one part sits in the job, for its messages and progress.
struct PartPlace {
  size_t position = 1;  // 1-based
  size_t count = 1;
  uint64_t bytes_before = 0;
  uint64_t sum = 0;
  DownloadProgress* progress = nullptr;

  void part_progress_forwarder(uint64_t bytes_of_part) const {
    parts_download_progress(*progress, bytes_before + bytes_of_part, sum, position, count);
  }
  std::string checksum_failed() const {
    return "part " + std::to_string(position) + " of " + std::to_string(count) +
           " of the runtime failed its checksum (it was damaged on the way)";
  }
};

// One attempt at one part: resumes what the part's file holds, and keeps the file's SHA-256
// running while it writes, so a finished part is checked without reading it again.
AttemptOutcome fetch_part(const HttpClient& client, const DownloadPart& part, const fs::path& path,
                          const PartPlace& place) {
  uint64_t have = part_file_length(path);
  if (have > part.size) {
    remove_quietly(path);
    have = 0;
  }
  if (have == part.size) {
    if (part_matches_checksum(part, path)) return {AttemptEnd::Done, {}};
    remove_quietly(path);
    return attempt_failed(place.checksum_failed());
  }

  HttpRequest request;
  request.url = part.url;
  if (have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});

  UniqueFd file;
  uint64_t written = 0;
  Sha256 hash;
  std::optional<AttemptOutcome> verdict;

  auto on_head = [&](const HttpResponse& head) {
    long status = head.status;
    if (status == 400 || status == 401 || status == 403) {
      verdict = AttemptOutcome{AttemptEnd::Refused, {}};
      return false;
    }
    if (status == 416) {
      remove_quietly(path);
      verdict = attempt_failed("the download had to restart");
      return false;
    }
    if (status < 200 || status > 299) {
      verdict = attempt_failed("the download server answered " + std::to_string(status));
      return false;
    }
    bool resume = status == 206 && have > 0;
    if (status == 206 && content_range_start(head) != (resume ? have : 0)) {
      // Appending a range that starts elsewhere would corrupt the part; start it over instead.
      remove_quietly(path);
      verdict = attempt_failed("the download had to restart");
      return false;
    }
    Result<UniqueFd> opened = Error{};
    if (resume) {
      auto hashed = hash_prefix(path, have, hash);
      opened = hashed ? open_for_resume(path, *hashed) : Result<UniqueFd>(hashed.error());
    } else {
      opened = create_download_file(path);
    }
    if (!opened) {
      verdict = attempt_failed("could not write the download (" + opened.error().message + ")");
      return false;
    }
    file = std::move(*opened);
    written = resume ? have : 0;
    place.part_progress_forwarder(written);
    return true;
  };

  auto sink = [&](long, std::string_view piece) {
    if (written + piece.size() > part.size) {
      file.reset();
      remove_quietly(path);
      verdict = attempt_failed("the server sent more than the part holds");
      return false;
    }
    if (int error = write_all(file.get(), piece); error != 0) {
      verdict = attempt_failed("could not write the download (" + system_error_text(error) +
                               ") - is the disk full?");
      return false;
    }
    hash.update(piece);
    written += piece.size();
    place.part_progress_forwarder(written);
    return true;
  };

  auto response = client.stream(request, on_head, sink);
  if (verdict) return *verdict;
  if (!response) {
    const Error& error = response.error();
    if (!file) return attempt_failed("could not reach the download server (" + error.message + ")");
    if (error.code == http_error::kTimeout) return attempt_failed("the download stalled");
    return attempt_failed("the download stopped (" + error.message + ")");
  }
  if (!file) return attempt_failed("could not reach the download server (no answer)");
  if (::close(file.release()) != 0) {
    return attempt_failed("could not write the download (" + system_error_text(errno) +
                          ") - is the disk full?");
  }
  if (written != part.size) return attempt_failed("the download ended early");
  if (!sha256_equal(hash.hex_digest(), part.sha256)) {
    remove_quietly(path);
    return attempt_failed(place.checksum_failed());
  }
  return {AttemptEnd::Done, {}};
}

// The attempt loop of one part: a refusal ends it at once; other failures pause and try again.
DownloadResult fetch_part_with_retries(const Services& services, const DownloadLimits& limits,
                                       const HttpClient& client, const DownloadPart& part,
                                       const fs::path& path, const PartPlace& place) {
  std::string last_error;
  int attempts = std::max(1, limits.attempts);
  for (int k = 1; k <= attempts; ++k) {
    AttemptOutcome outcome = fetch_part(client, part, path, place);
    if (outcome.end == AttemptEnd::Done) return {};
    if (outcome.end == AttemptEnd::Refused) return DownloadFailure::refused();
    last_error = std::move(outcome.message);
    if (k < attempts) services.sleep(limits.pause_step * k);
  }
  return DownloadFailure::failed(last_error + " - tried " + std::to_string(attempts) + " times");
}

// The whole-file check shared by both ways of downloading.
DownloadResult final_check(const DownloadJob& job, const std::string& sha256) {
  if (sha256_equal(sha256, job.offer.sha256) && !job.offer.sha256.empty()) return {};
  remove_quietly(job.target);
  return DownloadFailure::failed(kWholeChecksumFailed);
}

DownloadResult download_single(const Services& services, const DownloadJob& job,
                               const DownloadLimits& limits, DownloadProgress& progress) {
  HttpClient client = download_client(services.http, limits);
  HttpRequest request;
  request.url = job.offer.download_url;
  Sha256 hash;
  std::optional<uint64_t> last_percent;
  auto on_piece = [&](std::string_view piece, const FileDownload& so_far) {
    hash.update(piece);
    std::optional<uint64_t> known = so_far.announced_length;
    if (!known) known = job.offer.file_size;
    if (!known) return;
    uint64_t percent =
        *known == 0
            ? 0
            : static_cast<uint64_t>(static_cast<unsigned __int128>(so_far.bytes) * 100 / *known);
    if (percent == last_percent) return;
    last_percent = percent;
    single_download_progress(progress, so_far.bytes);
  };
  auto fetched = download_to_file(client, request, job.target, on_piece,
                                  DownloadCap{job.offer.file_size, limits.single_address_limit});
  if (!fetched) {
    const Error& error = fetched.error();
    const std::string& why = error.message;
    std::string message;
    if (error.code == download_error::kStatus) {
      message = "the download server refused (" + why + ")";
    } else if (error.code == download_error::kOpen) {
      message = "could not write " + path_text(job.target) + " (" + why + ")";
    } else if (error.code == download_error::kWrite) {
      message = "could not write the download (" + why + ") - is the disk full?";
    } else if (error.code == download_error::kStalled) {
      message = "the download stalled";
    } else if (error.code == download_error::kTooLarge) {
      // More than the runtime holds can only be a damaged or a wrong file.
      message = kWholeChecksumFailed;
    } else if (error.code == download_error::kBroken) {
      message = "the download stopped (" + why + ")";
    } else {
      message = "could not reach the download server (" + why + ")";
    }
    return DownloadFailure::failed(message);
  }
  return final_check(job, hash.hex_digest());
}

}  // namespace

std::string part_file_name(uint32_t index) {
  std::string digits = std::to_string(index);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "part-" + digits;
}

std::string download_progress_text(uint64_t all, uint64_t total_bytes, uint64_t part,
                                   uint64_t total_parts) {
  if (total_bytes == 0) return kProgressPrefix + std::to_string(megabytes(all)) + " MB";
  uint64_t percent = static_cast<uint64_t>(static_cast<unsigned __int128>(all) * 100 / total_bytes);
  std::string text = kProgressPrefix + std::to_string(percent) + "% of " +
                     std::to_string(megabytes(total_bytes)) + " MB";
  if (total_parts >= 2) {
    text += " (part " + std::to_string(part) + " of " + std::to_string(total_parts) + ")";
  }
  return text;
}

HttpClient download_client(const HttpSettings& settings, const DownloadLimits& limits) {
  HttpSettings own = settings;
  own.connect_timeout = limits.connect_timeout;
  own.stall_timeout = limits.stall_timeout;
  return HttpClient(own);
}

Result<uint64_t> check_parts(const DownloadInfo& offer) {
  auto unusable = [](const char* rule) { return Error{"local", rule}; };
  if (offer.parts.empty()) return unusable("no parts");
  uint64_t sum = 0;
  for (size_t i = 0; i < offer.parts.size(); ++i) {
    const DownloadPart& part = offer.parts[i];
    if (part.index != i + 1) return unusable("parts out of order");
    if (part.size < 1 || part.size > kLargestPartSize) {
      return unusable("a part has an impossible size");
    }
    if (part.sha256.size() != 64) return unusable("a part has no checksum");
    for (char c : part.sha256) {
      if (!is_hex_digit(c)) return unusable("a part has no checksum");
    }
    if (part.url.empty()) return unusable("a part has no link");
    sum += part.size;
  }
  if (offer.file_size && *offer.file_size != sum) {
    return unusable("the parts do not add up to the runtime's size");
  }
  return sum;
}

bool part_matches_checksum(const DownloadPart& part, const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) != part.size) return false;
  auto sha = work_file_sha256_hex(path);
  return sha && sha256_equal(*sha, part.sha256);
}

Result<std::string> join_parts(const std::vector<DownloadPart>& parts, const fs::path& folder,
                               const fs::path& target) {
  auto created = create_download_file(target);
  if (!created) return Error{"io", "could not write the runtime (" + created.error().message + ")"};
  UniqueFd out = std::move(*created);
  Sha256 hash;
  std::vector<char> buffer(kJoinBufferSize);
  for (const DownloadPart& part : parts) {
    fs::path path = folder / part_file_name(part.index);
    auto opened = open_work_file(path, WorkFile::Read);
    if (!opened)
      return Error{"io", "a downloaded part went missing (" + opened.error().message + ")"};
    UniqueFd in = std::move(*opened);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{"io", system_error_text(errno)};
      if (n == 0) break;
      std::string_view piece(buffer.data(), static_cast<size_t>(n));
      hash.update(piece);
      if (int error = write_all(out.get(), piece); error != 0) {
        return Error{"io", "could not write the runtime (" + system_error_text(error) +
                               ") - is the disk full?"};
      }
    }
  }
  if (::close(out.release()) != 0) {
    return Error{
        "io", "could not write the runtime (" + system_error_text(errno) + ") - is the disk full?"};
  }
  return hash.hex_digest();
}

uint64_t expected_download_size(const DownloadInfo& offer) {
  if (!offer.parts.empty()) {
    uint64_t sum = 0;
    for (const auto& part : offer.parts) sum += part.size;
    return sum;
  }
  return offer.file_size.value_or(0);
}

DownloadResult download_runtime_parts(const Services& services, const DownloadJob& job,
                                      const DownloadLimits& limits) {
  DownloadProgress progress(job);
  const DownloadInfo& offer = job.offer;

  if (auto present = work_file_sha256_hex(job.target);
      present && !offer.sha256.empty() && sha256_equal(*present, offer.sha256)) {
    report_download_progress(progress, expected_download_size(offer),
                             std::max<uint64_t>(1, offer.parts.size()));
    return {};
  }
  if (offer.parts.empty()) return download_single(services, job, limits, progress);

  auto sum = check_parts(offer);
  if (!sum) {
    return DownloadFailure::failed("the server's download list is unusable (" +
                                   sum.error().message + ")");
  }
  fs::path folder = job.base / (".download-" + job.label);
  if (auto made = make_parts_folder(folder); !made) {
    return DownloadFailure::failed("could not create " + path_text(folder) + " (" +
                                   made.error().message + ")");
  }

  HttpClient client = download_client(services.http, limits);
  PartPlace place;
  place.count = offer.parts.size();
  place.sum = *sum;
  place.progress = &progress;
  for (size_t i = 0; i < offer.parts.size(); ++i) {
    const DownloadPart& part = offer.parts[i];
    fs::path path = folder / part_file_name(part.index);
    place.position = i + 1;
    if (part_matches_checksum(part, path)) {
      place.bytes_before += part.size;
      parts_download_progress(progress, place.bytes_before, place.sum, place.position, place.count);
      continue;
    }
    auto fetched = fetch_part_with_retries(services, limits, client, part, path, place);
    if (!fetched) return fetched;
    place.bytes_before += part.size;
  }

  if (job.reporter) job.reporter("running", kJoiningMessage);
  auto joined = join_parts(offer.parts, folder, job.target);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!joined) {
    remove_quietly(job.target);
    return DownloadFailure::failed(joined.error().message);
  }
  return final_check(job, *joined);
}

}  // namespace quorvel
