#include "runtime/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_download.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "runtime/runtime_store.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kJoinBufferSize = 1024 * 1024;
constexpr const char* kDownloadPrefix = ".download-";
constexpr const char* kPartPrefix = "part-";
constexpr const char* kProgressPrefix = "Downloading the Quorvel runtime for Ombrine… ";
constexpr const char* kWholeChecksumFailed =
    "the downloaded runtime failed its checksum (the file was damaged on the way) - try again";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// What a job's archive holds, as its messages name it.
std::string archive_subject(const DownloadJob& job) {
  return starts_with(job.label, kModelsLabelPrefix) ? "the AI models" : "the runtime";
}

// The archive could not be written; a failed write of its bytes asks whether the disk is full.
Error archive_unwritable(const std::string& subject, const std::string& why, bool writing = false) {
  return Error{"io", "could not write " + subject + " (" + why + ")" +
                         (writing ? " - is the disk full?" : "")};
}

// The download folder of one job, claimed for it in the runtime folder. Every file the job
// removes goes by the store's one rule for removing.
struct WorkFolder {
  fs::path base;
  fs::path folder;

  fs::path archive() const { return folder / kArchiveName; }
  void discard(const fs::path& path) const { (void)remove_store_entry(base, path); }
  // Removes the files of the folder whose names begin with `prefix`.
  void discard_all(std::string_view prefix) const {
    std::error_code ec;
    std::vector<fs::path> picked;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (starts_with(it->path().filename().native(), prefix)) picked.push_back(it->path());
    }
    for (const auto& path : picked) discard(path);
  }
};

// How a step of the job ended: none when it went well.
using Failure = std::optional<DownloadFailure>;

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

using FileIdentity = std::pair<dev_t, ino_t>;

// Opens the part file for appending, only when it is still the regular file whose bytes were
// hashed.
Result<UniqueFd> open_for_resume(const fs::path& path, FileIdentity hashed) {
  auto fd = open_work_file(path, WorkFile::Append);
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return Error{"io", system_error_text(errno)};
  if (FileIdentity{info.st_dev, info.st_ino} != hashed) {
    return Error{"io", "the part file was replaced"};
  }
  return fd;
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// Builds the archive while the parts arrive, so that nothing is read, hashed or copied again once
// the last part is in: the bytes of each part, as they are written to its part file, are also
// handed to a second thread that appends them to a work file in the parts folder and keeps the
// whole-file SHA-256 running. Part files stay as they are, for a later run to resume from.
//
// A part that must start over (a 416, a surplus byte, a failed checksum, a server that ignored the
// range) takes back what it had handed over: the thread keeps the hash and the length as they
// were at the part's start and returns to them. At most kAssemblyQueueBytes wait for the thread,
// so a slow disk or hash holds the download back rather than filling memory.
class ArchiveAssembler {
 public:
  ArchiveAssembler(const WorkFolder& work, std::string subject)
      : work_(work), subject_(std::move(subject)) {
    auto created = create_unique_file(work.folder, kJoiningPrefix);
    if (!created) {
      failure_ = archive_unwritable(subject_, created.error().message);
      return;
    }
    file_ = std::move(created->first);
    path_ = created->second;
    worker_ = std::thread([this] { run(); });
  }
  ~ArchiveAssembler() {
    stop();
    if (!path_.empty()) work_.discard(path_);
  }
  ArchiveAssembler(const ArchiveAssembler&) = delete;
  ArchiveAssembler& operator=(const ArchiveAssembler&) = delete;

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (pending_.capacity() < kBlockSize) pending_ = spare_block();
      size_t n = std::min(bytes.size(), kBlockSize - pending_.size());
      pending_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (pending_.size() == kBlockSize) flush();
    }
  }
  // The start of the next part: the point that take_back returns to.
  void mark() { send(Item{Item::Mark, {}}); }
  // Forgets everything fed since the last mark.
  void take_back() { send(Item{Item::TakeBack, {}}); }

  // Waits for the thread; answers the work file's path and the archive's SHA-256.
  Result<std::pair<fs::path, std::string>> finish() {
    stop();
    if (failure_) return *failure_;
    if (::close(file_.release()) != 0) {
      return archive_unwritable(subject_, system_error_text(errno), true);
    }
    return std::pair{path_, hash_.hex_digest()};
  }
  // The work file, once renamed into place, is no longer ours to remove.
  void release() { path_.clear(); }

 private:
  static constexpr size_t kBlockSize = kJoinBufferSize;
  static constexpr size_t kAssemblyQueueBytes = 4 * kJoinBufferSize;

  struct Item {
    enum Kind { Bytes, Mark, TakeBack, End } kind;
    std::string bytes;
  };

  void flush() {
    if (pending_.empty()) return;
    std::string block;
    block.swap(pending_);
    send(Item{Item::Bytes, std::move(block)});
  }

  // A block the thread is done with, or a new one: reusing them keeps the download from mapping
  // and faulting in fresh memory for every megabyte.
  std::string spare_block() {
    std::string block;
    {
      std::lock_guard lock(mutex_);
      if (!spares_.empty()) {
        block = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    block.clear();
    block.reserve(kBlockSize);
    return block;
  }

  void send(Item item) {
    if (item.kind != Item::Bytes) flush();
    if (!worker_.joinable()) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return queued_bytes_ == 0 || queued_bytes_ + item.bytes.size() <= kAssemblyQueueBytes;
    });
    queued_bytes_ += item.bytes.size();
    queue_.push_back(std::move(item));
    ready_.notify_one();
  }

  void stop() {
    if (!worker_.joinable()) return;
    send(Item{Item::End, {}});
    worker_.join();
  }

  void run() {
    Sha256 at_mark;
    uint64_t mark_length = 0;
    uint64_t length = 0;
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= item.bytes.size();
        room_.notify_one();
      }
      switch (item.kind) {
        case Item::Bytes: {
          hash_.update(item.bytes);
          if (!failure_) {
            if (int error = write_all(file_.get(), item.bytes); error != 0) {
              failure_ = archive_unwritable(subject_, system_error_text(error), true);
            }
          }
          length += item.bytes.size();
          std::lock_guard lock(mutex_);
          spares_.push_back(std::move(item.bytes));
          break;
        }
        case Item::Mark:
          at_mark.copy_from(hash_);
          mark_length = length;
          break;
        case Item::TakeBack:
          hash_.copy_from(at_mark);
          length = mark_length;
          if (!failure_ && (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0 ||
                            ::lseek(file_.get(), static_cast<off_t>(length), SEEK_SET) < 0)) {
            failure_ = archive_unwritable(subject_, system_error_text(errno));
          }
          break;
        case Item::End:
          return;
      }
    }
  }

  const WorkFolder& work_;
  const std::string subject_;
  UniqueFd file_;
  fs::path path_;
  std::string pending_;
  Sha256 hash_;
  std::optional<Error> failure_;  // written by the thread; read after it has ended
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> queue_;
  std::vector<std::string> spares_;
  size_t queued_bytes_ = 0;
  std::thread worker_;
};

// What the job knows of one part across its attempts: the SHA-256 of the bytes handed on so far,
// which are the first `fed` bytes of the part file with identity `identity`.
struct PartStream {
  Sha256 hash;
  uint64_t fed = 0;
  std::optional<FileIdentity> identity;
};

// Starts the part over in `stream` and the assembler.
void restart_part(PartStream& stream, ArchiveAssembler& assembler) {
  if (stream.fed > 0) assembler.take_back();
  stream.hash = Sha256();
  stream.fed = 0;
  stream.identity.reset();
}

// Brings `stream` to the first `have` bytes of the part file: nothing to do when it holds them
// already; otherwise it starts over and reads the file's start once, for both hashes.
Result<void> catch_up(PartStream& stream, ArchiveAssembler& assembler, const fs::path& path,
                      uint64_t have) {
  if (stream.fed == have && stream.identity && stream.identity == identity_at(path)) {
    return success();
  }
  restart_part(stream, assembler);
  if (have == 0) return success();
  auto fd = open_work_file(path, WorkFile::Read);
  if (!fd) return fd.error();
  stream.identity = identity_of(fd->get());
  std::vector<char> buffer(kJoinBufferSize);
  for (uint64_t left = have; left > 0;) {
    ssize_t n = ::read(fd->get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"io", system_error_text(errno)};
    if (n == 0) return Error{"io", system_error_text(EIO)};  // the file shrank under us
    std::string_view piece(buffer.data(), static_cast<size_t>(n));
    stream.hash.update(piece);
    assembler.feed(piece);
    stream.fed += piece.size();
    left -= piece.size();
  }
  return success();
}

// The archives that earlier runs of this label were joining when they were killed: each would
// otherwise stay beside the parts for good, and the next kill would add one more.
void remove_stale_joins(const WorkFolder& work) { work.discard_all(kJoiningPrefix); }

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
  const WorkFolder* work = nullptr;

  void part_progress_forwarder(uint64_t bytes_of_part) const {
    parts_download_progress(*progress, bytes_before + bytes_of_part, sum, position, count);
  }
  std::string checksum_failed() const {
    return "part " + std::to_string(position) + " of " + std::to_string(count) +
           " of the runtime failed its checksum (it was damaged on the way)";
  }
};

// One attempt at one part: resumes what the part's file holds, and keeps the part's SHA-256
// running while it writes, so a finished part is checked without reading it again. What it writes
// goes on to the assembler too.
AttemptOutcome fetch_part(const HttpClient& client, const DownloadPart& part, const fs::path& path,
                          const PartPlace& place, PartStream& stream, ArchiveAssembler& assembler) {
  uint64_t have = work_file_length(path);
  if (have > part.size) {
    place.work->discard(path);
    have = 0;
  }
  if (have == part.size) {
    if (catch_up(stream, assembler, path, have) &&
        sha256_equal(stream.hash.hex_digest_so_far(), part.sha256)) {
      return {AttemptEnd::Done, {}};
    }
    place.work->discard(path);
    restart_part(stream, assembler);
    return attempt_failed(place.checksum_failed());
  }

  HttpRequest request;
  request.url = part.url;
  if (have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});

  UniqueFd file;
  uint64_t written = 0;
  std::optional<AttemptOutcome> verdict;

  auto on_head = [&](const HttpResponse& head) {
    long status = head.status;
    if (status == 400 || status == 401 || status == 403) {
      verdict = AttemptOutcome{AttemptEnd::Refused, {}};
      return false;
    }
    if (status == 416) {
      place.work->discard(path);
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
      place.work->discard(path);
      verdict = attempt_failed("the download had to restart");
      return false;
    }
    Result<UniqueFd> opened = Error{};
    if (resume) {
      auto caught_up = catch_up(stream, assembler, path, have);
      opened =
          caught_up ? open_for_resume(path, *stream.identity) : Result<UniqueFd>(caught_up.error());
    } else {
      restart_part(stream, assembler);
      opened = create_download_file(path);
      if (opened) stream.identity = identity_of(opened->get());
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
      place.work->discard(path);
      verdict = attempt_failed("the server sent more than the part holds");
      return false;
    }
    if (int error = write_all(file.get(), piece); error != 0) {
      verdict = attempt_failed("could not write the download (" + system_error_text(error) +
                               ") - is the disk full?");
      return false;
    }
    stream.hash.update(piece);
    assembler.feed(piece);
    stream.fed += piece.size();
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
  if (!sha256_equal(stream.hash.hex_digest_so_far(), part.sha256)) {
    place.work->discard(path);
    restart_part(stream, assembler);
    return attempt_failed(place.checksum_failed());
  }
  return {AttemptEnd::Done, {}};
}

// The attempt loop of one part: a refusal ends it at once; other failures pause and try again.
Failure fetch_part_with_retries(const Services& services, const DownloadLimits& limits,
                                const HttpClient& client, const DownloadPart& part,
                                const fs::path& path, const PartPlace& place, PartStream& stream,
                                ArchiveAssembler& assembler) {
  std::string last_error;
  int attempts = std::max(1, limits.attempts);
  for (int k = 1; k <= attempts; ++k) {
    AttemptOutcome outcome = fetch_part(client, part, path, place, stream, assembler);
    if (outcome.end == AttemptEnd::Done) return std::nullopt;
    if (outcome.end == AttemptEnd::Refused) return DownloadFailure::refused();
    last_error = std::move(outcome.message);
    if (k < attempts) services.sleep(limits.pause_step * k);
  }
  return DownloadFailure::failed(last_error + " - tried " + std::to_string(attempts) + " times");
}

// The whole-file check shared by both ways of downloading.
bool matches_offer(const DownloadJob& job, const std::string& sha256) {
  return sha256_equal(sha256, job.offer.sha256) && !job.offer.sha256.empty();
}

Failure download_single(const Services& services, const DownloadJob& job,
                        const DownloadLimits& limits, DownloadProgress& progress,
                        const WorkFolder& work) {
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
  auto fetched = download_to_file(client, request, work.archive(), on_piece,
                                  DownloadCap{job.offer.file_size, limits.single_address_limit});
  if (!fetched) {
    const Error& error = fetched.error();
    const std::string& why = error.message;
    std::string message;
    if (error.code == download_error::kStatus) {
      message = "the download server refused (" + why + ")";
    } else if (error.code == download_error::kOpen) {
      message = "could not write " + path_text(work.archive()) + " (" + why + ")";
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
    work.discard(work.folder);
    return DownloadFailure::failed(message);
  }
  if (!matches_offer(job, hash.hex_digest())) {
    work.discard(work.folder);
    return DownloadFailure::failed(kWholeChecksumFailed);
  }
  return std::nullopt;
}

// Places what the assembler put together as the folder's archive. The part files have done their
// work once the archive is whole; a join that fails, or an archive that is not the offer's, leaves
// nothing of the download.
Failure finish_archive(const DownloadJob& job, const WorkFolder& work,
                       ArchiveAssembler& assembler) {
  if (job.reporter) job.reporter("running", kJoiningMessage);
  auto joined = assembler.finish();
  Failure failed;
  if (!joined) {
    failed = DownloadFailure::failed(joined.error().message);
  } else if (::rename(joined->first.c_str(), work.archive().c_str()) != 0) {
    failed = DownloadFailure::failed(
        archive_unwritable(archive_subject(job), system_error_text(errno)).message);
  } else {
    assembler.release();
    if (!matches_offer(job, joined->second)) failed = DownloadFailure::failed(kWholeChecksumFailed);
  }
  if (failed) {
    work.discard(work.folder);
    return failed;
  }
  work.discard_all(kPartPrefix);
  return std::nullopt;
}

Failure download_parts(const Services& services, const DownloadJob& job,
                       const DownloadLimits& limits, DownloadProgress& progress,
                       const WorkFolder& work, uint64_t sum) {
  const DownloadInfo& offer = job.offer;
  remove_stale_joins(work);
  HttpClient client = download_client(services.http, limits);
  ArchiveAssembler assembler(work, archive_subject(job));
  PartPlace place;
  place.count = offer.parts.size();
  place.sum = sum;
  place.progress = &progress;
  place.work = &work;
  for (size_t i = 0; i < offer.parts.size(); ++i) {
    const DownloadPart& part = offer.parts[i];
    fs::path path = work.folder / part_file_name(part.index);
    place.position = i + 1;
    assembler.mark();
    PartStream stream;
    // A part finished by an earlier run is read once: for its own check and into the archive.
    if (work_file_length(path) == part.size && catch_up(stream, assembler, path, part.size) &&
        sha256_equal(stream.hash.hex_digest_so_far(), part.sha256)) {
      place.bytes_before += part.size;
      parts_download_progress(progress, place.bytes_before, place.sum, place.position, place.count);
      continue;
    }
    if (auto failed = fetch_part_with_retries(services, limits, client, part, path, place, stream,
                                              assembler)) {
      return failed;
    }
    place.bytes_before += part.size;
  }
  return finish_archive(job, work, assembler);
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
  std::string folder_name = kDownloadPrefix + job.label;

  if (auto done = find_work_folder(job.base, folder_name)) {
    fs::path archive = *done / kArchiveName;
    if (auto present = work_file_sha256_hex(archive); present && matches_offer(job, *present)) {
      report_download_progress(progress, expected_download_size(offer),
                               std::max<uint64_t>(1, offer.parts.size()));
      return archive;
    }
  }
  std::optional<uint64_t> sum;
  if (!offer.parts.empty()) {
    auto checked = check_parts(offer);
    if (!checked) {
      return DownloadFailure::failed("the server's download list is unusable (" +
                                     checked.error().message + ")");
    }
    sum = *checked;
  }
  auto claimed =
      claim_work_folder(job.base, job.base, folder_name, kDownloadMarkName, ExistingWork::Reuse);
  if (!claimed) return DownloadFailure::failed(claimed.error().message);
  WorkFolder work{job.base, *claimed};
  // A folder of this label may still hold an archive that is not this offer's.
  work.discard(work.archive());

  Failure failed = sum ? download_parts(services, job, limits, progress, work, *sum)
                       : download_single(services, job, limits, progress, work);
  if (failed) return *failed;
  return work.archive();
}

}  // namespace quorvel
