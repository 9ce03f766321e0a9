#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

Error package_error(std::string message) { return Error{"package", std::move(message)}; }

// The entry's path split into its parts, "." and empty parts dropped; none when it is absolute or
// climbs with "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view part : split_at_slashes(path)) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// Whether a symbolic link at `entry` pointing to `target` stays inside the entry's top folder,
// read as written (lexically): never above the top, ending inside it. A ".." is taken only before
// the first name: after a name it would climb from wherever that name leads, and when the name is
// itself a link ("a" -> ".") that is not where the text says.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(entry.begin(), entry.end() - 1);  // the link's own folder
  bool named = false;
  for (std::string_view part : split_at_slashes(target)) {
    if (part == "..") {
      if (named || at.size() <= 1) return false;  // may leave the application folder
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
      named = true;
    }
  }
  return !at.empty() && at.front() == entry.front();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

struct EntryCheck {
  std::vector<std::string> parts;  // empty for the "./" entry, which is skipped
  std::optional<std::vector<std::string>> hardlink;
};

// Every reason an entry may not be unpacked, and the one top folder they all must share.
Result<EntryCheck> check_entry(archive_entry* entry, std::string& top) {
  std::string name = lossy_utf8(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
  auto parts = safe_parts(name);
  if (!parts) return package_error("the package holds an unsafe entry: " + display_name(name));
  EntryCheck check{*parts, std::nullopt};
  if (parts->empty()) return check;
  auto type = archive_entry_filetype(entry);
  if (const char* link = archive_entry_hardlink(entry)) {
    check.hardlink = safe_parts(link);
    if (!check.hardlink || check.hardlink->empty() || check.hardlink->front() != parts->front()) {
      return package_error("the package holds a link that leaves its folder: " +
                           display_name(name));
    }
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(*parts, target)) {
      return package_error("the package holds a link that leaves its folder: " +
                           display_name(name));
    }
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return package_error("the package holds an entry that is neither file, folder nor link: " +
                         display_name(name));
  }
  if (top.empty()) top = parts->front();
  bool top_itself = parts->size() == 1;
  if (parts->front() != top || (top_itself && type != AE_IFDIR)) {
    return package_error("the package does not hold exactly one application folder");
  }
  return check;
}

Result<void> copy_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return success();
    if (rc < ARCHIVE_OK)
      return package_error(std::string("the package is damaged: ") + archive_error_string(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) {
      return package_error(std::string("the package could not be unpacked: ") +
                           archive_error_string(writer));
    }
  }
}

Result<void> write_entry(archive* reader, archive* writer, archive_entry* entry,
                         const EntryCheck& check, const fs::path& destination) {
  archive_entry_set_pathname(entry, (destination / joined(check.parts)).c_str());
  if (check.hardlink) {
    // A hard link to a symbolic link is a second link with the same text in another folder,
    // where that text may lead out; what the target is shows only on disk.
    fs::path target = destination / joined(*check.hardlink);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      return package_error("the package holds a link that leaves its folder: " +
                           display_name(joined(check.parts)));
    }
    archive_entry_set_hardlink(entry, target.c_str());
  }
  if (archive_write_header(writer, entry) < ARCHIVE_OK) {
    return package_error(std::string("the package could not be unpacked: ") +
                         archive_error_string(writer));
  }
  if (archive_entry_size(entry) > 0) {
    if (auto copied = copy_data(reader, writer); !copied) return copied;
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_OK) {
    return package_error(std::string("the package could not be unpacked: ") +
                         archive_error_string(writer));
  }
  return success();
}

ReadArchive open_package(const fs::path& archive_path) {
  ReadArchive reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return nullptr;
  }
  return reader;
}

// Entries are written to absolute paths below the destination, so the writer's own refusal of
// absolute paths cannot be used; every entry name was checked before it got its prefix.
WriteArchive disk_writer() {
  WriteArchive writer(archive_write_disk_new());
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  return writer;
}

}  // namespace

Result<fs::path> unpack_package(const fs::path& archive_path, const fs::path& target) {
  fs::path destination = fs::absolute(target).lexically_normal();
  if (auto made = create_dirs(destination); !made) {
    return package_error("the package could not be unpacked: " + made.error().message);
  }
  ReadArchive reader = open_package(archive_path);
  if (!reader) return package_error("the package is not a .tar.gz archive");
  WriteArchive writer = disk_writer();
  std::string top;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      return package_error(std::string("the package is damaged: ") +
                           archive_error_string(reader.get()));
    }
    auto check = check_entry(entry, top);
    if (!check) return check.error();
    if (check->parts.empty()) continue;
    if (auto written = write_entry(reader.get(), writer.get(), entry, *check, destination);
        !written) {
      return written.error();
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_OK) {
    return package_error(std::string("the package could not be unpacked: ") +
                         archive_error_string(writer.get()));
  }
  std::error_code ec;
  if (top.empty() || !fs::is_directory(fs::symlink_status(destination / top, ec))) {
    return package_error("the package does not hold exactly one application folder");
  }
  return destination / top;
}

Result<void> swap_folder(const fs::path& installed, const fs::path& replacement,
                         const fs::path& backup) {
  if (::rename(installed.c_str(), backup.c_str()) != 0) {
    return package_error("the installed version could not be moved aside: " +
                         system_error_text(errno));
  }
  if (::rename(replacement.c_str(), installed.c_str()) != 0) {
    std::string cause = system_error_text(errno);
    if (::rename(backup.c_str(), installed.c_str()) != 0) {
      return package_error("the new version could not be moved into place (" + cause +
                           ") and the old version could not be put back; it is kept at " +
                           lossy_utf8(backup.string()));
    }
    return package_error("the new version could not be moved into place: " + cause);
  }
  std::error_code ec;
  fs::remove_all(backup, ec);  // the running program may still use it; the system keeps it alive
  return success();
}

}  // namespace quorvel
