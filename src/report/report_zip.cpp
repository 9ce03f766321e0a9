#include "report/report_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "report/redact.h"
#include "report/zip_writer.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMaxWorkers = 4;

Error read_error(int error_number) { return Error{"read", system_error_text(error_number)}; }

// Reads up to `count` bytes from `offset`; fewer when the file ends first.
Result<std::string> read_at(int fd, uint64_t offset, uint64_t count) {
  std::string bytes(count, '\0');
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Most logs are plain ASCII; they are checked a word at a time and never copied.
bool is_valid_utf8_fast(std::string_view text) {
  size_t i = 0;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    if (chunk & kHighBits) break;
  }
  return is_valid_utf8(text.substr(i));
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Keys come out in ascending byte order: the object is a sorted map.
Result<std::string> info_json(const ReportInput& input, int64_t generated_at,
                              const std::vector<std::string>& included) {
  try {
    nlohmann::json info = {
        {"arch", "x86_64"},
        {"generated_at_unix", generated_at},
        {"gpu", optional_text(input.gpu)},
        {"included_files", included},
        {"manager_version", input.manager_version},
        {"models_version", optional_text(input.models_version)},
        {"os", optional_text(input.os)},
        {"plugin_version", optional_text(input.plugin_version)},
        {"resolve_version", optional_text(input.resolve_version)},
        {"runtime_version", optional_text(input.runtime_version)},
        {"schema", 1},
    };
    return info.dump(2);
  } catch (const std::exception& error) {
    return Error{"json", error.what()};
  }
}

std::string last_component_text(const fs::path& path) {
  return lossy_utf8(path.filename().native());
}

// A log's file name splits into a stem and the extension that says what it is, with a rotation
// number kept with it ("app" and ".log.3"), so a blanked name still reads as the log it was.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  std::string_view last = name.substr(dot + 1);
  bool rotation = !last.empty() && std::all_of(last.begin(), last.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
  if (rotation) {
    size_t before = name.rfind('.', dot - 1);
    if (before != std::string_view::npos && before != 0) dot = before;
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// An entry's name split into the parts that blanking and numbering work on.
struct EntryName {
  std::string folder;  // the folder label and its "/", or empty
  std::string stem;
  std::string extension;
  std::string text() const { return folder + stem + extension; }
};

// A file name is blanked by the rules that blank a log's words, so a token used as a name does not
// travel in the entry's name or in info.json. The extension is kept; only a word that takes it in
// (a token whose last part is the extension itself) makes the whole name count as that word. A
// marker's colon is left out, as the filter keeps every other colon out of entry names: Windows
// cannot give a file such a name, and the Finder shows it as a slash.
std::optional<EntryName> blanked_entry_name(const std::string& zip_name) {
  size_t slash = zip_name.find('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = lossy_utf8(std::string_view(zip_name).substr(name_start));
  auto [stem, extension] = split_extension(name);
  std::string whole = redact_secrets(name);
  std::string blanked_stem = redact_secrets(stem);
  EntryName entry{zip_name.substr(0, name_start), {}, std::string(extension)};
  if (!ends_with(whole, extension)) {
    entry.stem = whole;
  } else if (blanked_stem != stem) {
    entry.stem = blanked_stem;
  } else if (whole != name) {
    entry.stem = whole.substr(0, whole.size() - extension.size());
  } else {
    return std::nullopt;
  }
  std::erase(entry.stem, ':');
  return entry;
}

// Whether the entry's name shows its file's name as it is: a name that is not UTF-8 shows each
// bad byte as U+FFFD, so different files can seem to share one name.
bool names_its_file_exactly(const LogFileEntry& log) {
  return is_valid_utf8(log.path.filename().native());
}

// The name an entry goes by when its own cannot stand: blanked, or shown in place of bytes that
// are not UTF-8. None when the entry keeps its name.
std::optional<EntryName> stand_in_name(const LogFileEntry& log) {
  if (auto blanked = blanked_entry_name(log.zip_name)) return blanked;
  if (names_its_file_exactly(log)) return std::nullopt;
  std::string shown = lossy_utf8(log.zip_name);
  size_t slash = shown.find('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto [stem, extension] = split_extension(std::string_view(shown).substr(name_start));
  return EntryName{shown.substr(0, name_start), std::string(stem), std::string(extension)};
}

bool is_kept_out(const LogFileEntry& file, const std::vector<fs::path>& excluded) {
  std::string flat = file.zip_name;
  std::replace(flat.begin(), flat.end(), '/', '_');
  return is_sensitive_file(last_component_text(file.path)) || is_sensitive_file(flat) ||
         is_under_any_folder(file.path, excluded) || file.zip_name == "info.json" ||
         file.zip_name == "message.txt";
}

// The logs a report carries, each opened for reading as it is chosen, so what the ZIP holds and
// what is listed are one choice: a log that cannot be opened is not chosen, and one that is chosen
// is read through its open file whatever happens to its name afterwards.
// An exact name is one file: a second entry of that name is the same file again and is left out.
// Names that stand in for others (blanked ones, and those shown in place of bytes that are not
// UTF-8) come after every exact name has its place, each numbered " (2)" and up when its name is
// taken, so no file is lost to a name it only seems to share.
std::vector<LogFileEntry> choose_logs(const std::vector<LogFileEntry>& files,
                                      const std::vector<fs::path>& excluded,
                                      std::vector<UniqueFd>& opened) {
  std::set<std::string> taken = {"info.json", "message.txt"};
  std::set<std::string> exact_seen;
  std::set<fs::path> stand_in_paths;
  std::vector<LogFileEntry> selected;
  std::vector<std::optional<EntryName>> stand_ins;
  for (const auto& file : files) {
    if (is_kept_out(file, excluded)) continue;
    auto log = open_log(file.path);
    if (!log) continue;
    bool again = names_its_file_exactly(file) ? !exact_seen.insert(file.zip_name).second
                                              : !stand_in_paths.insert(file.path).second;
    if (again) continue;
    auto stand_in = stand_in_name(file);
    if (!stand_in) taken.insert(file.zip_name);
    selected.push_back(file);
    opened.push_back(std::move(*log));
    stand_ins.push_back(std::move(stand_in));
  }
  for (size_t i = 0; i < selected.size(); ++i) {
    if (!stand_ins[i]) continue;
    EntryName name = *stand_ins[i];
    for (int n = 2; taken.count(name.text()) != 0; ++n) {
      name.stem = stand_ins[i]->stem + " (" + std::to_string(n) + ")";
    }
    selected[i].zip_name = name.text();
    taken.insert(selected[i].zip_name);
  }
  return selected;
}

}  // namespace

std::vector<LogFileEntry> report_log_entries(const std::vector<LogFileEntry>& files,
                                             const std::vector<fs::path>& excluded) {
  std::vector<UniqueFd> opened;
  return choose_logs(files, excluded, opened);
}

namespace {

// A log's entry: the note when it was cut, then its blanked text, compressed piece by piece. The
// log is listed in info.json, so it gets its entry even when reading it fails halfway: with what
// was read until then.
Result<CompressedEntry> pack_log(UniqueFd log, uint64_t limit) {
  EntryCompressor compressor;
  auto reader = TailReader::open(std::move(log), limit);
  if (!reader) return std::move(compressor).finish();
  if (reader->shortened()) {
    if (auto added = compressor.add(shortened_note(reader->size())); !added) return added.error();
  }
  SecretBlanker blanker;
  std::string blanked;
  for (;;) {
    auto piece = reader->next();
    if (!piece || piece->empty()) break;
    blanked.clear();
    if (is_valid_utf8_fast(*piece)) {
      blanker.feed(*piece, blanked);
    } else {
      blanker.feed(lossy_utf8(*piece), blanked);
    }
    if (auto added = compressor.add(blanked); !added) return added.error();
  }
  return std::move(compressor).finish();
}

// One selected log, compressed by a worker; `done` is set when the worker has finished with it.
struct PackedLog {
  bool done = false;
  std::optional<Result<CompressedEntry>> entry;
};

// Workers take the logs in order and compress them in parallel; the caller writes each entry as
// soon as it and every entry before it are ready, so at most a few compressed logs wait in memory
// besides the archive itself.
class LogPacker {
 public:
  LogPacker(std::vector<UniqueFd> logs, uint64_t limit, unsigned workers)
      : logs_(std::move(logs)), limit_(limit), packed_(logs_.size()) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~LogPacker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  LogPacker(const LogPacker&) = delete;
  LogPacker& operator=(const LogPacker&) = delete;

  // Waits for log `index` and hands over its entry.
  Result<CompressedEntry> take(size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return packed_[index].done; });
    written_ = index + 1;
    changed_.notify_all();
    return std::move(*packed_[index].entry);
  }

 private:
  // Workers stay at most this many logs ahead of the writer, which bounds the memory.
  static constexpr size_t kAhead = kMaxWorkers + 1;

  void work() {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(
            lock, [&] { return stopping_ || next_ < std::min(logs_.size(), written_ + kAhead); });
        if (stopping_ || next_ >= logs_.size()) return;
        index = next_++;
      }
      Result<CompressedEntry> entry = pack_log(std::move(logs_[index]), limit_);
      {
        std::lock_guard lock(mutex_);
        packed_[index].entry = std::move(entry);
        packed_[index].done = true;
      }
      changed_.notify_all();
    }
  }

  std::vector<UniqueFd> logs_;  // each taken by the worker that packs it
  uint64_t limit_;
  std::vector<PackedLog> packed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;
  size_t written_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

unsigned worker_count(unsigned asked, size_t logs) {
  unsigned workers = asked;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  return static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(logs, 1)));
}

}  // namespace

std::string shortened_note(uint64_t size) {
  return "[Quorvel report: this file was " + std::to_string(size) +
         " bytes; only the last part is included]\r\n";
}

Result<UniqueFd> open_log(const fs::path& path) {
  // Non-blocking, so a pipe put in the log's place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return read_error(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return read_error(errno);
  if (!S_ISREG(status.st_mode)) return Error{"read", "not a regular file"};
  return fd;
}

Result<TailReader> TailReader::open(const fs::path& path, uint64_t limit) {
  auto log = open_log(path);
  if (!log) return log.error();
  return open(std::move(*log), limit);
}

Result<TailReader> TailReader::open(UniqueFd log, uint64_t limit) {
  struct stat status {};
  if (::fstat(log.get(), &status) != 0) return read_error(errno);
  auto size = static_cast<uint64_t>(status.st_size);
  bool shortened = size > limit;
  TailReader reader(std::move(log), size, shortened ? size - limit : 0, shortened ? limit : size,
                    shortened);
  return reader;
}

TailReader::TailReader(UniqueFd fd, uint64_t size, uint64_t start, uint64_t count, bool shortened)
    : fd_(std::move(fd)),
      size_(size),
      offset_(start),
      left_(count),
      shortened_(shortened),
      first_line_pending_(shortened) {}

Result<bool> TailReader::fill() {
  if (left_ == 0) return false;
  constexpr uint64_t kBlock = 256 * 1024;
  auto block = read_at(fd_.get(), offset_, std::min(left_, kBlock));
  if (!block) return block.error();
  if (block->empty()) {
    left_ = 0;  // the file ended early
    return false;
  }
  offset_ += block->size();
  left_ -= block->size();
  buffer_ += *block;
  return true;
}

Result<std::string_view> TailReader::next() {
  for (;;) {
    auto more = fill();
    if (!more) return more.error();
    if (first_line_pending_) {
      size_t line_feed = buffer_.find('\n');
      if (line_feed != std::string::npos) {
        buffer_.erase(0, line_feed + 1);
        first_line_pending_ = false;
      } else if (!*more) {
        first_line_pending_ = false;  // no line feed at all: everything is kept
      } else {
        continue;
      }
    }
    size_t last = buffer_.rfind('\n');
    if (*more && last == std::string::npos) continue;  // a line longer than a block
    size_t cut = *more ? last + 1 : buffer_.size();
    piece_.assign(buffer_, 0, cut);
    buffer_.erase(0, cut);
    return std::string_view(piece_);
  }
}

Result<FileTail> read_file_tail(const fs::path& path, uint64_t limit) {
  auto reader = TailReader::open(path, limit);
  if (!reader) return reader.error();
  FileTail tail;
  tail.size = reader->size();
  tail.shortened = reader->shortened();
  for (;;) {
    auto piece = reader->next();
    if (!piece) return piece.error();
    if (piece->empty()) return tail;
    tail.bytes += *piece;
  }
}

Result<std::string> build_report_zip(const ReportInput& input, uint64_t per_file_limit,
                                     const Paths& paths, const Clock& clock, unsigned workers,
                                     std::optional<uint64_t> size_cap, uint64_t* bytes_built) {
  LogFolders folders = log_folders(paths);
  std::vector<UniqueFd> opened;
  std::vector<LogFileEntry> selected = choose_logs(input.files, folders.excluded, opened);
  std::vector<std::string> included;
  for (const auto& log : selected) included.push_back(log.zip_name);

  auto info = info_json(input, now_unix(clock), included);
  if (!info) return info.error();

  ZipWriter zip;
  uint64_t expected = info->size() + input.message_txt.size() + 65536;
  for (const auto& log : selected) expected += std::min(log.size, per_file_limit) + 4096;
  expected += expected / 100;
  if (size_cap) expected = std::min(expected, *size_cap);
  zip.reserve(static_cast<size_t>(expected));
  auto stop = [&](Error error) {
    if (bytes_built) *bytes_built = zip.size();
    return error;
  };
  auto add = [&](std::string_view name, const CompressedEntry& entry) -> Result<void> {
    if (size_cap && zip.finished_size_with(name, entry) > *size_cap) {
      return Error{std::string(kZipOverCap), "The report archive is larger than its size cap."};
    }
    return zip.add(name, entry);
  };
  for (auto [name, content] : {std::pair<const char*, std::string_view>{"info.json", *info},
                               {"message.txt", input.message_txt}}) {
    auto entry = compress_entry(content);
    if (!entry) return stop(entry.error());
    if (auto added = add(name, *entry); !added) return stop(added.error());
  }

  LogPacker packer(std::move(opened), per_file_limit, worker_count(workers, selected.size()));
  for (size_t i = 0; i < selected.size(); ++i) {
    auto entry = packer.take(i);
    if (!entry) return stop(entry.error());
    if (auto added = add(selected[i].zip_name, *entry); !added) return stop(added.error());
  }
  auto finished = std::move(zip).finish();
  if (bytes_built && finished) *bytes_built = finished->size();
  return finished;
}

}  // namespace quorvel
