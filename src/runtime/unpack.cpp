#include "runtime/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/zip_read.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kUnpackBufferSize = 1024 * 1024;
// Pieces on their way to be hashed: 4 MiB in all, enough to keep the hashing threads busy.
constexpr size_t kHashBufferSize = 256 * 1024;
constexpr size_t kHashBuffers = 16;

Error unpack_error(std::string message) { return Error{"local", std::move(message)}; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The entry's name as a path inside the destination, with "." and ".." pieces resolved; none
// when it contains a NUL byte, starts at the root, or climbs above the destination at any point.
std::optional<fs::path> contained_path(std::string_view name, bool stored_with_nul) {
  if (stored_with_nul) return std::nullopt;
  return enclosed_path(name);
}

// The permission bits an entry asks for, from its external attributes and the system that made
// it; none when the file should keep what it was created with.
std::optional<mode_t> entry_mode(zip_uint8_t made_on, zip_uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  if (made_on == ZIP_OPSYS_DOS) {
    mode_t mode = (attributes & 0x10) ? 0775 : 0664;
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  if (made_on == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attributes >> 16);
  return std::nullopt;
}

Error read_entry_error(const std::string& why) {
  return unpack_error("could not unpack (" + why + ")");
}

// The system's error number behind a text of open_work_file, where it matters to the user.
int error_number_of(const std::string& text) {
  for (int error_number : {ENOSPC, EDQUOT}) {
    if (text == system_error_text(error_number)) return error_number;
  }
  return 0;
}

// A new file for an entry. Nothing in a fresh destination should stand at its name but an earlier
// entry of the same name, which the later one replaces; anything planted there (a link, a FIFO)
// is removed as itself and never written through. A folder is left alone, as it holds other
// entries.
Result<UniqueFd> create_output(const fs::path& out) {
  auto failed = [](const Error& error) {
    int error_number = error_number_of(error.message);
    return unpack_error(error_number ? unpack_write_error(error_number)
                                     : "could not unpack (" + error.message + ")");
  };
  auto created = open_work_file(out, WorkFile::CreateNew);
  if (created || created.error().code != work_file_error::kExists) {
    if (!created) return failed(created.error());
    return created;
  }
  struct stat info {};
  if (::lstat(out.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return unpack_error(unpack_write_error(EISDIR));
  }
  auto replaced = open_work_file(out, WorkFile::Replace);
  if (!replaced) return failed(replaced.error());
  return replaced;
}

// Hashes the files being unpacked while the next ones are inflated: each file's pieces go, in
// order, to one of a few threads, so a large file is hashed beside its own inflating and many
// small ones side by side. The pieces travel in a fixed set of buffers, so memory stays the same
// whatever the archive holds.
class HashPipeline {
 public:
  HashPipeline(unsigned threads, size_t buffers, size_t buffer_size)
      : buffers_(buffers, std::vector<char>(buffer_size)), workers_(threads) {
    for (auto& buffer : buffers_) free_.push_back(&buffer);
    for (auto& worker : workers_) worker.thread = std::thread([this, &worker] { run(worker); });
  }
  ~HashPipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& worker : workers_) {
      worker.wake.notify_one();
      worker.thread.join();
    }
  }
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // A free buffer; waits while every one is on its way to a worker.
  std::vector<char>* take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty(); });
    std::vector<char>* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void give_back(std::vector<char>* buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(buffer);
    freed_.notify_one();
  }

  // A new file, handed to the worker with the least waiting.
  size_t start_file() {
    std::lock_guard lock(mutex_);
    size_t chosen = 0;
    for (size_t i = 1; i < workers_.size(); ++i) {
      if (workers_[i].waiting < workers_[chosen].waiting) chosen = i;
    }
    files_.emplace_back();
    files_.back().worker = chosen;
    return files_.size() - 1;
  }
  // The next `length` bytes of `file`; the buffer comes back once they are hashed.
  void add(size_t file, std::vector<char>* buffer, size_t length) {
    queue({file, buffer, length, false});
  }
  void end_file(size_t file, dev_t device, ino_t inode, uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      files_[file].device = device;
      files_[file].inode = inode;
      files_[file].size = size;
    }
    queue({file, nullptr, 0, true});
  }

  // Waits for every ended file's hash and records them in the order the files were written, so a
  // later file of the same identity wins.
  void finish(UnpackedFiles& into) {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return done_ == files_.size(); });
    for (auto& file : files_) into.record(file.device, file.inode, file.size, file.sha256);
  }

 private:
  struct Piece {
    size_t file;
    std::vector<char>* buffer;
    size_t length;
    bool last;
  };
  struct Worker {
    std::deque<Piece> pieces;
    uint64_t waiting = 0;
    std::condition_variable wake;
    std::thread thread;
  };
  struct File {
    size_t worker = 0;
    std::optional<Sha256> hash{std::in_place};
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    std::string sha256;
  };

  void queue(Piece piece) {
    Worker* worker;
    {
      std::lock_guard lock(mutex_);
      worker = &workers_[files_[piece.file].worker];
      worker->pieces.push_back(piece);
      worker->waiting += piece.length;
    }
    worker->wake.notify_one();
  }

  void run(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
      worker.wake.wait(lock, [&] { return stopping_ || !worker.pieces.empty(); });
      if (worker.pieces.empty()) return;
      Piece piece = worker.pieces.front();
      worker.pieces.pop_front();
      File& file = files_[piece.file];  // a deque keeps its elements in place as it grows
      lock.unlock();
      // Only this worker touches the file's hash until it is done.
      if (piece.buffer) file.hash->update(piece.buffer->data(), piece.length);
      std::string sha256 = piece.last ? file.hash->hex_digest() : std::string();
      lock.lock();
      worker.waiting -= piece.length;
      if (piece.buffer) {
        free_.push_back(piece.buffer);
        freed_.notify_one();
      }
      if (piece.last) {
        file.sha256 = std::move(sha256);
        file.hash.reset();
        ++done_;
        all_done_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::vector<char>*> free_;
  std::condition_variable freed_;
  std::deque<File> files_;
  size_t done_ = 0;
  std::condition_variable all_done_;
  bool stopping_ = false;
  std::vector<Worker> workers_;  // last: the threads start once everything else stands
};

// How far one entry may be written: more than `stated` bytes is a broken or hostile archive;
// `keep` bytes are enough to show the manifest check that the file has the wrong size.
struct EntryLimits {
  std::string_view name;
  uint64_t stated = 0;
  uint64_t keep = UINT64_MAX;
};

Result<void> copy_entry(zip_t* archive, zip_uint64_t index, const fs::path& out,
                        std::vector<char>& own_buffer, HashPipeline* hashes,
                        const EntryLimits& limits) {
  ZipEntryPtr entry(zip_fopen_index(archive, index, 0));
  if (!entry.get()) return unpack_error(zip_error_strerror(zip_get_error(archive)));
  auto write_error = [](int error_number) {
    return unpack_error(unpack_write_error(error_number));
  };
  auto created = create_output(out);
  if (!created) return created.error();
  UniqueFd file = std::move(*created);
  std::optional<size_t> hashed;
  if (hashes) hashed = hashes->start_file();
  uint64_t written = 0;
  // Past `keep` bytes the manifest check says the file has the wrong size, whatever follows.
  while (written < limits.keep) {
    std::vector<char>& buffer = hashes ? *hashes->take() : own_buffer;
    auto give_back = [&] {
      if (hashes) hashes->give_back(&buffer);
    };
    auto want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limits.keep - written));
    auto piece = read_within_stated(entry.get(), std::span<char>(buffer.data(), want),
                                    limits.stated, written);
    if (!piece || *piece == 0) give_back();
    if (!piece && piece.error().code == zip_size_error::kPastStated) {
      return unpack_error("the download is not a valid zip (" + display_name(limits.name) +
                          " holds more than its stated size)");
    }
    if (!piece) return read_entry_error(piece.error().message);
    if (*piece == 0) break;
    if (int error = write_all(file.get(), std::string_view(buffer.data(), *piece)); error != 0) {
      give_back();
      return write_error(error);
    }
    if (hashes) hashes->add(*hashed, &buffer, *piece);
  }
  if (hashes) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return write_error(errno);
    hashes->end_file(*hashed, info.st_dev, info.st_ino, written);
  }
  zip_uint8_t made_on = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &made_on, &attributes) == 0) {
    if (auto mode = entry_mode(made_on, attributes)) {
      (void)::fchmod(file.get(), *mode & 0777);  // a mode that will not apply is no failure
    }
  }
  if (::close(file.release()) != 0) return write_error(errno);
  return success();
}

uint64_t little_endian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool read_at(int fd, uint64_t offset, void* into, size_t length) {
  auto* out = static_cast<char*>(into);
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Whether each entry's name, as stored in the central directory, holds a NUL byte. libzip turns
// a NUL in a name into a space, so the check has to read the directory itself.
std::optional<std::vector<bool>> names_with_nul(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  auto size = static_cast<uint64_t>(info.st_size);
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  uint64_t tail_length = std::min<uint64_t>(size, 22 + 65'535);
  std::vector<unsigned char> tail(tail_length);
  if (tail_length < 22 || !read_at(fd.get(), size - tail_length, tail.data(), tail_length)) {
    return std::nullopt;
  }
  std::optional<size_t> end_record;
  for (size_t i = tail_length - 22 + 1; i-- > 0;) {
    if (little_endian(&tail[i], 4) == 0x06054b50) {
      end_record = i;
      break;
    }
  }
  if (!end_record) return std::nullopt;
  const unsigned char* end = &tail[*end_record];
  uint64_t entries = little_endian(end + 10, 2);
  uint64_t offset = little_endian(end + 16, 4);
  if (entries == 0xffff || offset == 0xffffffff) {
    // Zip64: the locator just before the end record names the zip64 end record.
    uint64_t end_position = size - tail_length + *end_record;
    unsigned char locator[20];
    unsigned char record[56];
    if (end_position < 20 || !read_at(fd.get(), end_position - 20, locator, 20) ||
        little_endian(locator, 4) != 0x07064b50 ||
        !read_at(fd.get(), little_endian(locator + 8, 8), record, 56) ||
        little_endian(record, 4) != 0x06064b50) {
      return std::nullopt;
    }
    entries = little_endian(record + 32, 8);
    offset = little_endian(record + 48, 8);
  }
  std::vector<bool> with_nul;
  std::string name;
  for (uint64_t i = 0; i < entries; ++i) {
    unsigned char header[46];
    if (!read_at(fd.get(), offset, header, 46) || little_endian(header, 4) != 0x02014b50) {
      return std::nullopt;
    }
    uint64_t name_length = little_endian(header + 28, 2);
    name.resize(name_length);
    if (!read_at(fd.get(), offset + 46, name.data(), name_length)) return std::nullopt;
    with_nul.push_back(name.find('\0') != std::string::npos);
    offset += 46 + name_length + little_endian(header + 30, 2) + little_endian(header + 32, 2);
  }
  return with_nul;
}

Error manifest_too_large(uint64_t cap) {
  return unpack_error("the runtime manifest is larger than " + size_text(cap));
}

// The manifest's text, or the fragment that says why there is none to check.
Result<std::string> read_manifest_text(const fs::path& path, uint64_t cap) {
  Error none = unpack_error("the runtime has no manifest");
  Error too_large = manifest_too_large(cap);
  auto opened = open_work_file(path, WorkFile::Read);
  if (!opened) return none;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return none;
  if (static_cast<uint64_t>(info.st_size) > cap) return too_large;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(opened->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return none;
    if (n == 0) break;
    if (bytes.size() + static_cast<uint64_t>(n) > cap) return too_large;  // it grew meanwhile
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  if (!is_valid_utf8(bytes)) return none;
  return bytes;
}

// One row of a manifest's "files", with each member that has the form a row needs.
struct ManifestRow {
  bool is_object = false;
  std::optional<std::string> path;
  std::optional<uint64_t> size;
  std::optional<std::string> sha256;
  bool well_formed() const { return is_object && path && size && sha256; }
};

// Reads a manifest as it is parsed, never as a whole document in memory (a manifest with a
// huge member must not cost many times its size), handing each row of "files" to `Rows` as it
// passes. A member named twice counts as a full parse would count it: the last one wins, so a
// second "files" starts the rows over.
template <class Rows>
class ManifestReader {
 public:
  ManifestReader(std::string version_key, Rows& rows)
      : version_key_(std::move(version_key)), rows_(rows) {}

  const std::string& version() const { return version_; }
  bool files_is_array() const { return files_is_array_; }

  bool null() { return scalar(nullptr, std::nullopt); }
  bool boolean(bool) { return scalar(nullptr, std::nullopt); }
  bool number_integer(int64_t) { return scalar(nullptr, std::nullopt); }
  bool number_unsigned(uint64_t value) { return scalar(nullptr, value); }
  bool number_float(double, const std::string&) { return scalar(nullptr, std::nullopt); }
  // The parser lets the text be taken: a path of many megabytes is then never copied.
  bool string(std::string& value) { return scalar(&value, std::nullopt); }
  bool binary(nlohmann::json::binary_t&) { return scalar(nullptr, std::nullopt); }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (!stack_.empty() && (stack_.back() == Place::Root || stack_.back() == Place::Row)) {
      key_ = name;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Place : char { Root, Files, Row, Other };

  // A member of the root object; `text` when it is a text, `array` when it is an array.
  void root_member(std::string* text, bool array) {
    if (key_ == version_key_) version_ = text ? std::move(*text) : std::string();
    if (key_ == "files") {
      rows_.reset();
      files_is_array_ = array;
    }
  }

  void row_member(std::string* text, std::optional<uint64_t> number) {
    auto taken = [&] { return text ? std::optional<std::string>(std::move(*text)) : std::nullopt; };
    if (key_ == "path") row_.path = taken();
    if (key_ == "size") row_.size = number;
    if (key_ == "sha256") row_.sha256 = taken();
  }

  bool scalar(std::string* text, std::optional<uint64_t> number) {
    if (stack_.empty()) return true;  // a manifest that is no object
    switch (stack_.back()) {
      case Place::Root:
        root_member(text, false);
        break;
      case Place::Files:
        rows_.row(ManifestRow{});
        break;
      case Place::Row:
        row_member(text, number);
        break;
      case Place::Other:
        break;
    }
    return true;
  }

  bool open(bool array) {
    Place place = Place::Other;
    if (stack_.empty()) {
      if (!array) place = Place::Root;
    } else if (stack_.back() == Place::Root) {
      root_member(nullptr, array);
      if (array && key_ == "files") place = Place::Files;
    } else if (stack_.back() == Place::Files) {
      if (array) {
        rows_.row(ManifestRow{});
      } else {
        row_ = ManifestRow{};
        row_.is_object = true;
        place = Place::Row;
      }
    } else if (stack_.back() == Place::Row) {
      row_member(nullptr, std::nullopt);
    }
    stack_.push_back(place);
    return true;
  }

  bool close() {
    Place place = stack_.back();
    stack_.pop_back();
    if (place == Place::Row) rows_.row(std::move(row_));
    return true;
  }

  std::string version_key_;
  Rows& rows_;
  std::vector<Place> stack_;
  std::string key_;
  ManifestRow row_;
  std::string version_;
  bool files_is_array_ = false;
};

// Parses `text` into `reader`; false when it is no JSON document.
template <class Reader>
bool read_manifest(const std::string& text, Reader& reader) {
  try {
    return nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    return false;
  }
}

// A listed file's SHA-256, read without following a link at its name and without waiting on a
// FIFO. A folder answers as reading one would.
Result<std::string> hash_listed_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Error{"io", system_error_text(EISDIR)};
  }
  auto opened = open_work_file(path, WorkFile::Read);
  if (!opened) return opened.error();
  Sha256 hash;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(opened->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"io", system_error_text(errno)};
    if (n == 0) return hash.hex_digest();
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
}

bool is_unsafe_manifest_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return true;
  for (std::string_view piece : split_at_slashes(path)) {
    if (piece.empty() || piece == "..") return true;
  }
  return false;
}

// Hashes `files` on a few threads; answers each file's hash or error.
std::vector<Result<std::string>> hash_files(const std::vector<fs::path>& files) {
  std::vector<Result<std::string>> hashes(files.size(), Error{"", ""});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) hashes[i] = hash_listed_file(files[i]);
  };
  size_t threads =
      std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), files.size()});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();
  return hashes;
}

// A ZIP stores an entry's name with a 16-bit length.
constexpr size_t kLongestEntryName = 65'535;

// The largest size the manifest lists for each path, keyed as listed_key makes it.
class ListedSizes {
 public:
  void reset() { sizes_.clear(); }
  void row(ManifestRow&& row) {
    if (!row.path || !row.size || is_unsafe_manifest_path(*row.path)) return;
    if (row.path->size() > kLongestEntryName) return;  // no entry can have that name
    uint64_t& size = sizes_[listed_key(*row.path)];
    size = std::max(size, *row.size);
  }
  // The path as it lands below the tree's root, "." pieces dropped, ASCII letters folded (so a
  // file system that folds names can never make a file escape its limit).
  static std::string listed_key(std::string_view path) {
    std::string key;
    for (std::string_view piece : split_at_slashes(path)) {
      if (piece.empty() || piece == ".") continue;
      if (!key.empty()) key += '/';
      key += ascii_lowercase(piece);
    }
    return key;
  }
  std::optional<uint64_t> size_of(const std::string& key) const {
    auto found = sizes_.find(key);
    if (found == sizes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::unordered_map<std::string, uint64_t> sizes_;
};

// The sizes that the manifest inside the archive lists, read before any entry is written so that
// each entry can stop where its row says. Only a manifest that the check would read counts; with
// none, the entries keep their stated sizes alone. A manifest that the check would refuse for its
// size fails here, before it is written.
Result<ListedSizes> listed_sizes(zip_t* archive, const std::vector<bool>& nul_names,
                                 const std::string& manifest_name, uint64_t cap) {
  ListedSizes sizes;
  if (manifest_name.empty()) return sizes;
  std::optional<zip_uint64_t> manifest;
  for (zip_uint64_t index = 0; index < nul_names.size(); ++index) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw || ends_with(raw, "/") || ends_with(raw, "\\")) continue;
    auto relative = contained_path(raw, nul_names[index]);
    if (relative && relative->string() == manifest_name) manifest = index;  // the last one lands
  }
  zip_stat_t info;
  if (!manifest || zip_stat_index(archive, *manifest, 0, &info) != 0 ||
      !(info.valid & ZIP_STAT_SIZE)) {
    return sizes;
  }
  if (info.size > cap) return manifest_too_large(cap);
  ZipEntryPtr entry(zip_fopen_index(archive, *manifest, 0));
  if (!entry.get()) return sizes;
  std::string text(info.size, '\0');
  zip_int64_t n = zip_fread(entry.get(), text.data(), text.size());
  if (n != static_cast<zip_int64_t>(text.size()) || !is_valid_utf8(text)) return sizes;
  ManifestReader<ListedSizes> reader("", sizes);
  if (!read_manifest(text, reader)) sizes.reset();
  return sizes;
}

// The checks of each row, in order, as the manifest is read: shape, place, presence and size at
// once, and the hash of a file that unzip_into wrote and hashed; the other files are hashed
// afterwards on several threads. The first row with any problem decides.
class RowChecks {
 public:
  RowChecks(const fs::path& folder, const UnpackedFiles* unpacked)
      : folder_(folder), unpacked_(unpacked) {}

  void reset() {
    rows_ = 0;
    problem_.reset();
    to_hash_.clear();
    listed_.clear();
  }

  void row(ManifestRow&& row) {
    ++rows_;
    if (problem_) return;
    if (!row.well_formed()) {
      problem_ = bad_manifest_row_error();
      return;
    }
    if (is_unsafe_manifest_path(*row.path)) {
      problem_ = unsafe_manifest_path_error();
      return;
    }
    // A plain text, not a path split into pieces, so a row that names no file costs one copy.
    std::string full = folder_.native() + "/" + *row.path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
      problem_ = display_name(*row.path) + " is missing";
      return;
    }
    if (static_cast<uint64_t>(info.st_size) != *row.size) {
      problem_ = display_name(*row.path) + " has the wrong size";
      return;
    }
    const std::string* written = nullptr;
    if (unpacked_ && S_ISREG(info.st_mode)) {
      written = unpacked_->sha256_of(info.st_dev, info.st_ino, *row.size);
    }
    if (written && !sha256_equal(*written, *row.sha256)) {
      problem_ = display_name(*row.path) + " failed its checksum";
      return;
    }
    if (!written) {
      to_hash_.push_back(
          {display_name(*row.path), fs::path(std::move(full)), std::move(*row.sha256)});
    }
    // Compared with the names on disk as bytes: a name that only looks like a listed one as
    // text (another byte where the row has U+FFFD, "\" where it has "/") is another file.
    listed_.insert(std::move(*row.path));
  }

  Result<uint64_t> finish(const std::string& manifest_name) {
    std::vector<fs::path> files;
    for (const auto& file : to_hash_) files.push_back(file.full);
    auto hashes = hash_files(files);
    for (size_t i = 0; i < to_hash_.size(); ++i) {
      if (!hashes[i]) return unpack_error(hashes[i].error().message);
      if (!sha256_equal(*hashes[i], to_hash_[i].sha256)) {
        return unpack_error(to_hash_[i].shown + " failed its checksum");
      }
    }
    if (problem_) return unpack_error(*problem_);
    listed_.insert(manifest_name);
    std::vector<std::string> present;
    list_files_recursive(folder_, folder_, present);
    for (const auto& name : present) {
      if (!listed_.contains(name)) {
        return unpack_error("unexpected file " + display_name(name) + " in the runtime");
      }
    }
    return rows_;
  }

 private:
  struct ToHash {
    std::string shown;  // the row's path as a message names it
    fs::path full;
    std::string sha256;
  };
  fs::path folder_;
  const UnpackedFiles* unpacked_;
  uint64_t rows_ = 0;
  std::optional<std::string> problem_;
  std::vector<ToHash> to_hash_;  // the rows before the first problem
  std::unordered_set<std::string> listed_;
};

void list_files_below(const fs::path& root, const fs::path& folder, std::vector<std::string>& out,
                      std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat info {};
  // A link that leads back up the tree must not list it forever.
  if (::stat(folder.c_str(), &info) != 0 || !seen.insert({info.st_dev, info.st_ino}).second) {
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_error;
    if (it->is_directory(kind_error)) {  // follows links
      list_files_below(root, it->path(), out, seen);
      continue;
    }
    out.push_back(it->path().lexically_relative(root).native());
  }
}

}  // namespace

Result<uint64_t> unzip_into(const fs::path& archive, const fs::path& destination,
                            UnpackedFiles* unpacked, const UnpackLimits& limits) {
  // The archive sits among the runtime folder's work files, where anything could stand in its
  // place; both readers below read the one file opened here.
  auto opened_file = open_work_file(archive, WorkFile::Read);
  if (!opened_file) return unpack_error(opened_file.error().message);
  UniqueFd fd = std::move(*opened_file);
  UniqueFd zip_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!zip_fd) return unpack_error(system_error_text(errno));
  int code = 0;
  zip_t* opened = zip_fdopen(zip_fd.get(), ZIP_RDONLY, &code);
  if (!opened) {
    return unpack_error("the download is not a valid zip (" + zip_error_text(code) + ")");
  }
  zip_fd.release();  // the archive owns it now
  ZipArchivePtr zip(opened);
  auto nul_names = names_with_nul(fd);
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (!nul_names || nul_names->size() != static_cast<size_t>(std::max<zip_int64_t>(0, count))) {
    return unpack_error("the download is not a valid zip (its directory cannot be read)");
  }
  auto sizes = zip_stated_sizes(zip.get(), limits.cap);
  if (!sizes && (sizes.error().code == zip_size_error::kTooMany ||
                 sizes.error().code == zip_size_error::kTooLarge)) {
    return unpack_error(zip_cap_refusal(sizes.error().code, limits.cap));
  }
  if (!sizes) {
    return unpack_error("the download is not a valid zip (" + sizes.error().message + ")");
  }
  std::vector<uint64_t> stated = std::move(*sizes);
  auto listed =
      listed_sizes(zip.get(), *nul_names, unpacked ? unpacked->manifest_name() : std::string(),
                   limits.manifest_bytes);
  if (!listed) return listed.error();

  std::vector<char> buffer;
  std::optional<HashPipeline> hashes;
  if (unpacked) {
    unsigned threads = limits.hash_threads;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
    hashes.emplace(threads, kHashBuffers, kHashBufferSize);
  } else {
    buffer.resize(kUnpackBufferSize);
  }
  uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return unpack_error(zip_error_strerror(zip_get_error(zip.get())));
    std::string_view name(raw);
    auto relative = contained_path(name, (*nul_names)[index]);
    if (!relative) return unpack_error("the download holds an unsafe path");
    fs::path out = destination / *relative;
    if (ends_with(name, "/") || ends_with(name, "\\")) {
      if (auto made = create_dirs(out); !made) return unpack_error(made.error().message);
      continue;
    }
    if (relative->empty()) return unpack_error("the download holds an unsafe path");
    if (auto made = create_dirs(out.parent_path()); !made) {
      return unpack_error(made.error().message);
    }
    EntryLimits entry_limits{name, stated[index]};
    if (auto size = listed->size_of(ListedSizes::listed_key(relative->string()))) {
      entry_limits.keep = saturating_add(*size, 1);
    }
    if (auto copied =
            copy_entry(zip.get(), index, out, buffer, hashes ? &*hashes : nullptr, entry_limits);
        !copied) {
      return copied.error();
    }
    ++written;
  }
  if (hashes) hashes->finish(*unpacked);
  return written;
}

Result<uint64_t> verify_runtime_manifest(const fs::path& folder, const std::string& manifest_name,
                                         const std::string& version_key,
                                         const std::string& expected_version,
                                         const UnpackedFiles* unpacked,
                                         const UnpackLimits& limits) {
  auto text = read_manifest_text(folder / manifest_name, limits.manifest_bytes);
  if (!text) return text.error();
  RowChecks checks(folder, unpacked);
  ManifestReader<RowChecks> reader(version_key, checks);
  bool readable = read_manifest(*text, reader);
  *text = std::string();  // the rows are taken; the text is of no further use
  if (!readable) return unpack_error("the runtime manifest is unreadable");
  if (reader.version() != expected_version) {
    return unpack_error("the runtime says it is " + display_name(reader.version()) + ", expected " +
                        expected_version);
  }
  if (!reader.files_is_array()) return unpack_error("the runtime manifest lists no files");
  return checks.finish(manifest_name);
}

void list_files_recursive(const fs::path& root, const fs::path& folder,
                          std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  list_files_below(root, folder, out, seen);
}

void UnpackedFiles::record(dev_t device, ino_t inode, uint64_t size, std::string sha256) {
  files_[Key{device, inode}] = Written{size, std::move(sha256)};
}

const std::string* UnpackedFiles::sha256_of(dev_t device, ino_t inode, uint64_t size) const {
  auto found = files_.find(Key{device, inode});
  if (found == files_.end() || found->second.size != size) return nullptr;
  return &found->second.sha256;
}

std::string bad_manifest_row_error() { return "bad manifest row"; }
std::string unsafe_manifest_path_error() { return "the runtime manifest holds an unsafe path"; }

std::string unpack_write_error(int error_number) {
  // The fragment ends inside a sentence of its own, so it carries no punctuation at its end.
  if (error_number == ENOSPC || error_number == EDQUOT) {
    return "could not unpack because the disk is full (" + system_error_text(error_number) + ")";
  }
  return "could not unpack (" + system_error_text(error_number) + ")";
}

}  // namespace quorvel
