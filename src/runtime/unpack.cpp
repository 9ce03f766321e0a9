#include "runtime/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "runtime/download.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kUnpackBufferSize = 1024 * 1024;

Error unpack_error(std::string message) { return Error{"local", std::move(message)}; }

// One open ZIP archive.
class ZipArchive {
 public:
  explicit ZipArchive(zip_t* archive) : archive_(archive) {}
  ~ZipArchive() {
    if (archive_) zip_discard(archive_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* get() const { return archive_; }

 private:
  zip_t* archive_;
};

// One open entry of an archive.
class ZipEntry {
 public:
  explicit ZipEntry(zip_file_t* file) : file_(file) {}
  ~ZipEntry() {
    if (file_) zip_fclose(file_);
  }
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;
  zip_file_t* get() const { return file_; }

 private:
  zip_file_t* file_;
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The entry's name as a path inside the destination, with "." and ".." pieces resolved; none
// when it contains a NUL byte, starts at the root, or climbs above the destination at any point.
std::optional<fs::path> contained_path(std::string_view name, bool stored_with_nul) {
  if (stored_with_nul || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_at_slashes(name)) {
    if (piece == "..") {
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
  }
  fs::path relative;
  for (auto piece : pieces) relative /= fs::path(std::string(piece));
  return relative;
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

Result<void> copy_entry(zip_t* archive, zip_uint64_t index, const fs::path& out,
                        std::vector<char>& buffer) {
  ZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry.get()) return unpack_error(zip_error_strerror(zip_get_error(archive)));
  auto write_error = [](int error_number) {
    return unpack_error(unpack_write_error(error_number));
  };
  auto created = create_output(out);
  if (!created) return created.error();
  UniqueFd file = std::move(*created);
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return read_entry_error(zip_error_strerror(zip_file_get_error(entry.get())));
    if (n == 0) break;
    if (int error = write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(n)));
        error != 0) {
      return write_error(error);
    }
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

// Reads the rest of `fd`; none on a read error.
std::optional<std::string> read_rest(int fd) {
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
}

std::optional<std::string> read_manifest_text(const fs::path& path) {
  auto opened = open_work_file(path, WorkFile::Read);
  if (!opened) return std::nullopt;
  auto bytes = read_rest(opened->get());
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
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

// Hashes the files of `rows` [0, count) on a few threads; answers each file's hash or error.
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
    std::string relative = lossy_utf8(it->path().lexically_relative(root).string());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    out.push_back(std::move(relative));
  }
}

}  // namespace

Result<uint64_t> unzip_into(const fs::path& archive, const fs::path& destination) {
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
  ZipArchive zip(opened);
  auto nul_names = names_with_nul(fd);
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (!nul_names || nul_names->size() != static_cast<size_t>(std::max<zip_int64_t>(0, count))) {
    return unpack_error("the download is not a valid zip (its directory cannot be read)");
  }

  std::vector<char> buffer(kUnpackBufferSize);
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
    if (auto copied = copy_entry(zip.get(), index, out, buffer); !copied) return copied.error();
    ++written;
  }
  return written;
}

Result<uint64_t> verify_runtime_manifest(const fs::path& folder, const std::string& manifest_name,
                                         const std::string& version_key,
                                         const std::string& expected_version) {
  auto text = read_manifest_text(folder / manifest_name);
  if (!text) return unpack_error("the runtime has no manifest");
  auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded()) return unpack_error("the runtime manifest is unreadable");
  std::string found;
  if (manifest.is_object()) {
    auto version = manifest.find(version_key);
    if (version != manifest.end() && version->is_string()) found = version->get<std::string>();
  }
  if (found != expected_version) {
    return unpack_error("the runtime says it is " + found + ", expected " + expected_version);
  }
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    return unpack_error("the runtime manifest lists no files");
  }
  const auto& rows = manifest["files"];

  // Every row's shape, place and size first, in order; the hashes of the rows before the first
  // problem are then taken on several threads, and the first row with any problem still decides.
  std::vector<ManifestFile> files;
  std::vector<fs::path> full_paths;
  std::optional<std::string> first_problem;
  for (const auto& row : rows) {
    auto member = [&row](const char* key) -> const nlohmann::json* {
      auto it = row.find(key);
      return it == row.end() ? nullptr : &*it;
    };
    if (!row.is_object()) {
      first_problem = bad_manifest_row_error();
      break;
    }
    const auto* path = member("path");
    const auto* size = member("size");
    const auto* sha = member("sha256");
    if (!path || !path->is_string() || !size || !size->is_number_unsigned() || !sha ||
        !sha->is_string()) {
      first_problem = bad_manifest_row_error();
      break;
    }
    ManifestFile file{path->get<std::string>(), size->get<uint64_t>(), sha->get<std::string>()};
    if (is_unsafe_manifest_path(file.path)) {
      first_problem = unsafe_manifest_path_error();
      break;
    }
    fs::path full = folder / file.path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
      first_problem = file.path + " is missing";
      break;
    }
    if (static_cast<uint64_t>(info.st_size) != file.size) {
      first_problem = file.path + " has the wrong size";
      break;
    }
    files.push_back(std::move(file));
    full_paths.push_back(std::move(full));
  }
  auto hashes = hash_files(full_paths);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!hashes[i]) return unpack_error(hashes[i].error().message);
    if (!sha256_equal(*hashes[i], files[i].sha256)) {
      return unpack_error(files[i].path + " failed its checksum");
    }
  }
  if (first_problem) return unpack_error(*first_problem);

  std::unordered_set<std::string> listed;
  for (const auto& file : files) {
    std::string name = file.path;
    std::replace(name.begin(), name.end(), '\\', '/');
    listed.insert(std::move(name));
  }
  listed.insert(manifest_name);
  std::vector<std::string> present;
  list_files_recursive(folder, folder, present);
  for (const auto& name : present) {
    if (!listed.contains(name)) return unpack_error("unexpected file " + name + " in the runtime");
  }
  return static_cast<uint64_t>(files.size());
}

void list_files_recursive(const fs::path& root, const fs::path& folder,
                          std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  list_files_below(root, folder, out, seen);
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
